#pragma once
// Calls the engine the way the application does, but in-process, and reads replies back as JSON.
#include <gtest/gtest.h>

#include <string>

#include "e2ee/engine.h"
#include "e2ee/request.h"

namespace veko::e2ee::test {

inline Json callText(const std::string& text) { return Json::parse(execute(text)); }
inline Json call(const Json& request) { return callText(request.dump()); }

// The error code of a failure reply, or "" for success.
inline std::string errorOf(const Json& reply) {
  if (reply.at("ok").get<bool>()) return "";
  return reply.at("error").get<std::string>();
}

inline Json resultOf(const Json& reply) {
  EXPECT_TRUE(reply.at("ok").get<bool>()) << reply.dump();
  return reply.at("output").at("result");
}

inline Json stateOf(const Json& reply) { return reply.at("output").at("state"); }

// A fresh device: its state record and public key.
struct Device {
  std::string identity;
  Json state;
  std::string publicKey;
};

inline Device newDevice(const std::string& identity) {
  const Json reply = call({{"op", "initialize"}, {"identity", identity}});
  Device device;
  device.identity = identity;
  device.state = stateOf(reply);
  device.publicKey = resultOf(reply).at("publicKey").get<std::string>();
  return device;
}

}  // namespace veko::e2ee::test
