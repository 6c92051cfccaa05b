#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "app/host/bridge_protocol.h"

namespace {

using tarnwick_app::Reply;
using tarnwick_host::ExitRequest;
using tarnwick_host::InvokeRequest;
using tarnwick_host::ListenRequest;
using tarnwick_host::read_page_request;
using tarnwick_host::RefusedRequest;

TEST(BridgeMessages, InvokeCarriesNameAndArgumentsAsGiven) {
  auto request = read_page_request(R"({"kind":"invoke","cmd":"wizard_select_model","args":{"modelId":" A "}})");
  auto* invoke = std::get_if<InvokeRequest>(&request);
  ASSERT_NE(invoke, nullptr);
  EXPECT_EQ(invoke->command, "wizard_select_model");
  EXPECT_EQ(invoke->args["modelId"], " A ");
  auto bare = read_page_request(R"({"kind":"invoke","cmd":"wizard_get"})");
  EXPECT_EQ(std::get<InvokeRequest>(bare).args, tarnwick_core::json::Value::object());
}

TEST(BridgeMessages, OnlyListenAndExitAreCarriedOut) {
  EXPECT_EQ(
      std::get<ListenRequest>(read_page_request(R"({"kind":"op","op":"listen","event":"update-progress"})")).event,
      "update-progress");
  struct ExitCase {
    const char* message;
    int status;
  };
  for (const auto& c :
       {ExitCase{R"({"kind":"op","op":"exit"})", 0}, ExitCase{R"({"kind":"op","op":"exit","status":0})", 0},
        ExitCase{R"({"kind":"op","op":"exit","status":-2})", -2},
        ExitCase{R"({"kind":"op","op":"exit","status":7})", 7}}) {
    auto request = read_page_request(c.message);
    ASSERT_TRUE(std::holds_alternative<ExitRequest>(request)) << c.message;
    EXPECT_EQ(std::get<ExitRequest>(request).status, c.status) << c.message;
  }
  for (const char* op : {"emit", "unlisten", "restart", "window.close", "Listen", "exit "}) {
    const std::string message = std::string(R"({"kind":"op","op":")") + op + R"(","event":"x"})";
    auto request = read_page_request(message);
    ASSERT_TRUE(std::holds_alternative<RefusedRequest>(request)) << op;
    EXPECT_NE(std::get<RefusedRequest>(request).text.find(op), std::string::npos);
  }
}

TEST(BridgeMessages, MalformedMessagesAreRefusedWithAText) {
  for (const char* message :
       {"", "not json", "[]", R"({"cmd":"wizard_get"})", R"({"kind":"other"})", R"({"kind":"invoke","cmd":5})",
        R"({"kind":"invoke","cmd":"a","cmd":"b"})", R"({"kind":"op"})", R"({"kind":"op","op":"listen"})",
        R"({"kind":"op","op":"listen","event":""})", R"({"kind":"op","op":"listen","event":"a b"})",
        R"({"kind":"op","op":"exit","status":"1"})", R"({"kind":"op","op":"exit","status":1.5})",
        R"({"kind":"op","op":"exit","status":4294967296})"}) {
    auto request = read_page_request(message);
    ASSERT_TRUE(std::holds_alternative<RefusedRequest>(request)) << message;
    EXPECT_FALSE(std::get<RefusedRequest>(request).text.empty());
  }
}

TEST(BridgeMessages, AnswersTravelInAnEnvelope) {
  EXPECT_EQ(tarnwick_host::reply_envelope(Reply{Reply::Kind::ok, R"({"b":1,"a":2})"}), R"({"ok":{"b":1,"a":2}})");
  EXPECT_EQ(tarnwick_host::reply_envelope(Reply{Reply::Kind::err, R"({"code":"EF-X","params":{}})"}),
            R"({"error":{"code":"EF-X","params":{}}})");
  EXPECT_EQ(tarnwick_host::reply_envelope(Reply{Reply::Kind::refused, "command \"x\" not found"}),
            R"({"refused":"command \"x\" not found"})");
}

}  // namespace
