#pragma once
// A demo backend over an in-memory preferences value and a hand-set clock.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariantList>
#include <memory>
#include <optional>
#include <ostream>

#include "app/core/demo/demo.h"

// Readable JSON in failure messages.
inline void PrintTo(const QJsonValue& value, std::ostream* out) {
  *out << QJsonDocument::fromVariant(QVariantList{value.toVariant()}).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonObject& value, std::ostream* out) {
  *out << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QString& value, std::ostream* out) { *out << '"' << value.toStdString() << '"'; }
inline void PrintTo(const QJsonArray& value, std::ostream* out) {
  *out << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

namespace veko::testing {

// Runs a task to its end on a nested event loop and hands back its value or rethrows its failure.
template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  QCoro::waitFor([&]() -> QCoro::Task<> {
    try {
      value = co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
  }());
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

struct Outcome {
  QJsonObject reply;
  std::optional<ApiException> error;
};

// Const, so that indexing a reply reads rather than inserts.
inline const Outcome run(Backend& backend, const QString& path, const QString& method = QStringLiteral("GET"),
                         const QJsonValue& data = QJsonValue(QJsonValue::Undefined)) {
  try {
    return {await(backend.call(path, method, data)), std::nullopt};
  } catch (const ApiException& e) {
    return {{}, e};
  }
}

inline QString compact(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// 2026-12-14 10:00:00 UTC.
constexpr qint64 kNow = 1797242400LL * 1000000;

struct DemoStore {
  QString text;
  int saves = 0;
  qint64 now = kNow;

  std::unique_ptr<DemoBackend> open() {
    return std::make_unique<DemoBackend>([this] { return text; },
                                         [this](const QString& value) {
                                           text = value;
                                           ++saves;
                                         },
                                         [this] { return now; });
  }
};

inline QStringList ids(const QJsonValue& list) {
  QStringList out;
  for (const QJsonValue& value : list.toArray()) out.append(value.toObject().value(QStringLiteral("id")).toString());
  return out;
}

}  // namespace veko::testing
