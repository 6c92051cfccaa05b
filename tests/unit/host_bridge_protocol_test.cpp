/*
 * Checks how the host reads page messages and wraps its answers. read_page_message gives a request
 * variant (invoke, listen, exit or refused) plus an optional caller address, and the helper below
 * drops that address. reply_envelope turns each Reply kind into its own JSON wrapper.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "app/host/bridge_protocol.h"

namespace {

using tarnwick_app::Reply;
using tarnwick_host::ExitRequest;
using tarnwick_host::InvokeRequest;
using tarnwick_host::ListenRequest;
using tarnwick_host::read_page_message;
using tarnwick_host::RefusedRequest;

// The request alone, for messages whose address is not the question.
tarnwick_host::PageRequest read_page_request(std::string_view message) { return read_page_message(message).request; }

// Arguments pass through untouched, so the spaces around "A" stay, and a message without args gets
// an empty object.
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
  // An absent status reads as 0, and a negative status is kept as given.
  for (const auto& c :
       {ExitCase{R"({"kind":"op","op":"exit"})", 0}, ExitCase{R"({"kind":"op","op":"exit","status":0})", 0},
        ExitCase{R"({"kind":"op","op":"exit","status":-2})", -2},
        ExitCase{R"({"kind":"op","op":"exit","status":7})", 7}}) {
    auto request = read_page_request(c.message);
    ASSERT_TRUE(std::holds_alternative<ExitRequest>(request)) << c.message;
    EXPECT_EQ(std::get<ExitRequest>(request).status, c.status) << c.message;
  }
  // Op names must match exactly, so a change of case or a trailing space makes them unknown, and
  // the refusal text quotes the refused op.
  for (const char* op : {"emit", "unlisten", "restart", "window.close", "Listen", "exit "}) {
    const std::string message = std::string(R"({"kind":"op","op":")") + op + R"(","event":"x"})";
    auto request = read_page_request(message);
    ASSERT_TRUE(std::holds_alternative<RefusedRequest>(request)) << op;
    EXPECT_NE(std::get<RefusedRequest>(request).text.find(op), std::string::npos);
  }
}

// Besides non-objects and missing fields, these are refused: a repeated key, an empty event or one
// holding a space, and a status that is a string, a fraction or 4294967296, which is 2^32.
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

// A message that cannot be read is still answered when it starts with the address the bridge
// script writes first; nothing else counts as an address.
TEST(BridgeMessages, UnreadableCallsKeepTheirLeadingAddress) {
  // The page address is 32 lowercase hex characters, and lone completes an invoke whose argument
  // holds an unpaired surrogate escape, so the whole message cannot be read.
  const std::string page = "0123456789abcdef0123456789abcdef";
  const std::string lone = R"(,"kind":"invoke","cmd":"x","args":{"a":"\ud800"}})";
  struct Case {
    std::string message;
    std::uint64_t call;  // 0: no address
  };
  // The address counts only as the exact prefix {"page":"<id>","call":<n> followed by a comma or a
  // brace, with n from 1 to 9007199254740991 (2^53 − 1) and no sign or leading zero; so 2^53, 0,
  // 07, -7, 7x, nothing after n, a 31-character or uppercase id, a space after the brace or
  // swapped keys give no address.
  for (const auto& c : {
           Case{R"({"page":")" + page + R"(","call":7)" + lone, 7},
           Case{R"({"page":")" + page + R"(","call":9007199254740991)" + lone, 9007199254740991},
           Case{R"({"page":")" + page + R"(","call":12})" + "x", 12},
           Case{R"({"page":")" + page + R"(","call":9007199254740992)" + lone, 0},
           Case{R"({"page":")" + page + R"(","call":0)" + lone, 0},
           Case{R"({"page":")" + page + R"(","call":07)" + lone, 0},
           Case{R"({"page":")" + page + R"(","call":7)", 0},
           Case{R"({"page":")" + page + R"(","call":7x)" + lone, 0},
           Case{R"({"page":")" + page + R"(","call":-7)" + lone, 0},
           Case{R"({"page":")" + page.substr(1) + R"(","call":7)" + lone, 0},
           Case{R"({"page":"0123456789ABCDEF0123456789abcdef","call":7)" + lone, 0},
           Case{R"({ "page":")" + page + R"(","call":7)" + lone, 0},
           Case{R"({"call":7,"page":")" + page + R"("})" + lone, 0},
       }) {
    const auto message = read_page_message(c.message);
    ASSERT_TRUE(std::holds_alternative<RefusedRequest>(message.request)) << c.message;
    // Each of these is refused with the same fixed text, whether or not an address was found.
    EXPECT_EQ(std::get<RefusedRequest>(message.request).text, "malformed bridge message");
    if (c.call == 0) {
      EXPECT_FALSE(message.from.has_value()) << c.message;
    } else {
      ASSERT_TRUE(message.from.has_value()) << c.message;
      EXPECT_EQ(message.from->page, page);
      EXPECT_EQ(message.from->call, c.call);
    }
  }
}

TEST(BridgeMessages, AnswersTravelInAnEnvelope) {
  // The ok payload is placed verbatim with its key order kept, an err payload goes under "error",
  // and a refusal text becomes a JSON string with its quotes escaped.
  EXPECT_EQ(tarnwick_host::reply_envelope(Reply{Reply::Kind::ok, R"({"b":1,"a":2})"}), R"({"ok":{"b":1,"a":2}})");
  EXPECT_EQ(tarnwick_host::reply_envelope(Reply{Reply::Kind::err, R"({"code":"EF-X","params":{}})"}),
            R"({"error":{"code":"EF-X","params":{}}})");
  EXPECT_EQ(tarnwick_host::reply_envelope(Reply{Reply::Kind::refused, "command \"x\" not found"}),
            R"({"refused":"command \"x\" not found"})");
}

}  // namespace
