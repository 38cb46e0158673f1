#pragma once
// Starts work that nobody awaits: a click handler reloading a page, a refresh after an event, a timer's
// pass. The task has already started when it is handed in (tasks run eagerly) and goes on by itself to
// its end; a failure that escapes it is logged instead of vanishing with the task.
//
//   spawn(load());                              // no owner to name; logged under veko.tasks
//   spawn(refreshChats(), this, lcSession());   // started by this object; logged under its category
//
// The owner (`context`) is the object whose work this is. Its life bounds what the watcher does, not
// the task: the task is never cancelled when the owner goes, because a coroutine suspended inside
// another object's signal or awaiting a child cannot be torn down safely from outside. So the task
// itself keeps the house rule of every coroutine here and checks its owner after each wait before it
// touches it again:
//
//   QPointer<Screen> self(this);
//   auto loading = service->load();
//   const auto rows = co_await loading;
//   if (!self) co_return;
//
// The watcher holds the owner only through a QPointer and never touches it once it is gone; its log
// line names the owner's class and says when the owner went before the failure. A null context is work
// no QObject owns (it guards itself otherwise, with a weak_ptr or a generation).

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>

#include <exception>

namespace veko {

namespace spawn_detail {
// Who started the task, kept without keeping the owner alive; the class name is the static one of the
// owner's meta object, so it stays readable after the owner is gone.
struct Owner {
  QPointer<const QObject> object;
  const char* className = nullptr;
};

const QLoggingCategory& tasksCategory();
void logFailure(std::exception_ptr error, const Owner& owner, const QLoggingCategory& category);

template <typename T>
QCoro::Task<void> watch(QCoro::Task<T> task, Owner owner, const QLoggingCategory* category) {
  try {
    co_await task;
  } catch (...) {
    logFailure(std::current_exception(), owner, *category);
  }
}
}  // namespace spawn_detail

// `category` must outlive the task: pass a category function's result (lcSession()), which is static.
template <typename T>
void spawn(QCoro::Task<T>&& task, const QObject* context = nullptr,
           const QLoggingCategory& category = spawn_detail::tasksCategory()) {
  spawn_detail::Owner owner;
  if (context) owner = {context, context->metaObject()->className()};
  // Dropping the watcher's handle detaches it: it runs on until the task ends, then frees itself.
  [[maybe_unused]] auto watching = spawn_detail::watch(std::move(task), std::move(owner), &category);
}

}  // namespace veko
