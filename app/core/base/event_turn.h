#pragma once
// Resumes once the event loop has turned: a walk of a list whose length someone else decides (a server's
// listing) takes it in slices, and the window paints and takes input between them. A walk whose steps
// finish at once (the local store answers without waiting) otherwise never gives the window its turn.
//
//   if (++walked % kSlice == 0) co_await eventLoopTurn();

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <chrono>

namespace veko {

inline QCoro::Task<void> eventLoopTurn() {
  auto turning = QCoro::sleepFor(std::chrono::milliseconds(0));
  co_await turning;
}

}  // namespace veko
