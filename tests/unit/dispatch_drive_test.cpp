/*
 * Drives the app's command driver as a child process through DriveSession, writing one JSON
 * request per line and reading one JSON reply per line. The tests pin the reply shapes: ok for
 * results, err for a command's own failure, refused for requests that cannot be dispatched, and
 * the request's id echoed when it could be read. They also check the line-length limit, that a
 * burst of waiting tasks stays bounded in memory and is answered once each, and that a throwing
 * command is reported as its failure while the driver keeps answering.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "support/drive_session.h"
#include "support/http_test_server.h"

namespace {

using nlohmann::json;
using tarnwick_test::DriveSession;

// update_current_version is answered the same for an object, an array and null, so its arguments
// are not looked at.
TEST(Driver, AnswersInitialSnapshotAndVersionWhateverTheArguments) {
  DriveSession drive;
  // The snapshot is compared as raw text, so key order and spacing of the reply are pinned too.
  EXPECT_EQ(drive.call_line("wizard_get"), std::string(R"({"ok":)") + tarnwick_test::initial_wizard_json + "}");
  for (const json& args : {json::object(), json{{"x", 1}}, json::array(), json(nullptr)}) {
    EXPECT_EQ(drive.call("update_current_version", args), (json{{"ok", "0.3.0"}})) << args;
  }
  drive.finish();
  EXPECT_EQ(drive.exit_status(), 0);
}

TEST(Driver, NearMissNamesAreRefusedAsTextAndChangeNothing) {
  DriveSession drive;
  // Names differing by case, a trailing space, a cut name, an empty name or an extra underscore
  // are each refused, and the refusal text quotes the name.
  for (const char* name : {"Wizard_get", "wizard_get ", "wizard", "", "wizard_select_model_"}) {
    json reply = drive.call(name, {{"modelId", "orin-nano-super-devkit"}});
    ASSERT_TRUE(reply.contains("refused")) << name << ": " << reply;
    EXPECT_TRUE(reply["refused"].is_string());
    EXPECT_NE(reply["refused"].get<std::string>().find(name), std::string::npos);
  }
  // The wizard is still in its initial state, so none of the refused calls selected the model.
  EXPECT_EQ(drive.call_line("wizard_get"), std::string(R"({"ok":)") + tarnwick_test::initial_wizard_json + "}");
}

TEST(Driver, EchoesRequestIdsAndRefusesMalformedLines) {
  DriveSession drive;
  drive.send_line(R"({"cmd":"update_current_version","id":"a-1"})");
  EXPECT_EQ(json::parse(drive.read_line().value()), (json{{"id", "a-1"}, {"ok", "0.3.0"}}));
  // A line starting with a UTF-8 byte order mark is refused just like text that is not JSON.
  for (const std::string line : {"not json", "\xEF\xBB\xBF{\"cmd\":\"update_current_version\"}"}) {
    drive.send_line(line);
    EXPECT_EQ(json::parse(drive.read_line().value()), (json{{"refused", "malformed request line"}})) << line;
  }
}

TEST(Driver, RefusalsOfReadableRequestsKeepTheirId) {
  DriveSession drive;
  // Each line parses as JSON and has an id, but cmd is a number, missing or null; the id is kept
  // in the refusal.
  for (const char* line : {R"({"cmd":1,"id":5})", R"({"id":5})", R"({"args":{},"id":5,"cmd":null})"}) {
    drive.send_line(line);
    EXPECT_EQ(json::parse(drive.read_line().value()), (json{{"id", 5}, {"refused", "malformed request line"}})) << line;
  }
}

TEST(Driver, ALineOverTheLimitIsRefusedAndTheNextLineIsRead) {
  DriveSession drive;
  // 8 MiB of spaces pushes the line past the 8388608-byte limit.
  const std::string padding(8 * 1024 * 1024, ' ');
  drive.send_line(R"({"cmd":"update_current_version","id":1})" + padding);
  json refused = json::parse(drive.read_line().value());
  // An over-long line is not parsed, so its id cannot be echoed.
  EXPECT_FALSE(refused.contains("id"));
  EXPECT_EQ(refused["refused"], "request line longer than 8388608 bytes");
  // Exactly at the limit is still read.
  std::string at_limit = R"({"cmd":"update_current_version","id":2})";
  // Pads the request so the line is exactly 8 * 1024 * 1024 bytes long.
  at_limit += std::string(8 * 1024 * 1024 - at_limit.size(), ' ');
  drive.send_line(at_limit);
  EXPECT_EQ(json::parse(drive.read_line().value()), (json{{"id", 2}, {"ok", "0.3.0"}}));
  // The next short line is answered, so nothing of the earlier long lines is left in the reader.
  drive.send_line(R"({"cmd":"update_current_version","id":3})");
  EXPECT_EQ(json::parse(drive.read_line().value()), (json{{"id", 3}, {"ok", "0.3.0"}}));
}

// Peak resident memory of a process, in bytes.
std::uint64_t peak_resident_bytes(pid_t pid) {
  // VmHWM is given in kB, hence the multiply by 1024; returns 0 if the file or the line is
  // missing.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(Driver, ABurstOfTaskRequestsStaysBoundedAndEachGetsOneAnswer) {
  // Accepts and never answers, until it is stopped.
  auto silent = std::make_unique<tarnwick_test::HttpTestServer>(
      [](tarnwick_test::Exchange& e) { e.stall(std::chrono::minutes(10)); });
  // Points the updater at the silent server, so each update_check waits as a task.
  DriveSession drive({.set = {{"TARNWICK_UPDATER_ENDPOINT", silent->url("/latest.json")}}, .unset = {}});
  std::map<int, std::vector<json>> answers;
  // Records each reply under its numeric id; the string id w of the wizard_get request is left out
  // of the map.
  auto take = [&](const std::string& line) {
    json reply = json::parse(line);
    if (reply.contains("id") && reply["id"].is_number()) answers[reply["id"].get<int>()].push_back(reply);
    return reply;
  };
  constexpr int burst = 1000;
  // read_line(0) only drains replies already there, so early answers are taken while the burst is
  // still being sent.
  for (int i = 0; i < burst; ++i) {
    drive.send_line(json{{"cmd", "update_check"}, {"id", i}}.dump());
    while (auto line = drive.read_line(0)) take(*line);
  }
  drive.send_line(R"({"cmd":"wizard_get","id":"w"})");
  json snapshot;
  // Reads until the wizard_get reply; update_check replies arriving first are still recorded.
  while (auto line = drive.read_line()) {
    json reply = take(*line);
    if (reply.contains("id") && reply["id"] == "w") {
      snapshot = reply;
      break;
    }
  }
  EXPECT_TRUE(snapshot.contains("ok")) << "wizard_get was not answered while the checks wait";
  // Peak resident memory of the driver must stay under 300 MB while the checks wait.
  EXPECT_LT(peak_resident_bytes(drive.pid()), 300ull * 1000 * 1000);

  silent.reset();  // the waiting checks now fail at once
  // finish returns the replies still unread, and these are recorded too.
  for (const json& reply : drive.finish()) take(reply.dump());
  EXPECT_EQ(drive.exit_status(), 0);
  // Every one of the 1000 ids gets exactly one reply: refused over the task limit, or err once its
  // check failed; at least one refusal shows the limit was reached.
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(burst));
  int refused = 0;
  for (const auto& [id, replies] : answers) {
    ASSERT_EQ(replies.size(), 1u) << id;
    if (replies[0].contains("refused")) {
      ++refused;
      EXPECT_TRUE(replies[0]["refused"].get<std::string>().starts_with("too many tasks running")) << replies[0];
    } else {
      EXPECT_TRUE(replies[0].contains("err")) << replies[0];
    }
  }
  EXPECT_GT(refused, 0);
}

// A command that throws (here as if out of memory) is answered as that command's own failure,
// naming the fault, and the driver goes on answering: on the reading thread and on a task's.
TEST(Driver, ACommandThatThrowsIsAnsweredAsItsFailureAndTheNextIsAnswered) {
  if (!tarnwick_test::download_host_port()) GTEST_SKIP() << "not a test build: the fault switch is not honoured";
  struct Case {
    const char* command;
    const char* code;
  };
  for (const auto& c : {Case{"wizard_get", "EF-WIZARD-STATE"}, Case{"download_and_verify", "EF-DL-IO"},
                        Case{"update_check", "EF-UPD-MANIFEST"}, Case{"write_execute", "EF-WRITE-IO"}}) {
    SCOPED_TRACE(c.command);
    // The switch names the command that throws, here with std::bad_alloc.
    DriveSession drive({.set = {{"TARNWICK_TEST_THROW_IN", c.command}}, .unset = {}});
    // Each command's fault keeps that command's own error code and names the exception in detail.
    const json fault = {{"err", {{"code", c.code}, {"params", {{"detail", "internal fault: std::bad_alloc"}}}}}};
    EXPECT_EQ(drive.call(c.command, {{"kind", "os"}}), fault);
    // Between and after the faults, another command is still answered normally.
    EXPECT_EQ(drive.call("update_current_version"), (json{{"ok", "0.3.0"}}));
    EXPECT_EQ(drive.call(c.command, {{"kind", "os"}}), fault);
    // find returning 2 means the reply text starts with the refused key: a numeric modelId is
    // refused rather than run.
    EXPECT_EQ(drive.call_line("wizard_select_model", {{"modelId", 5}}).find("refused"), 2u);
    drive.finish();
    EXPECT_EQ(drive.exit_status(), 0);
  }
}

}  // namespace
