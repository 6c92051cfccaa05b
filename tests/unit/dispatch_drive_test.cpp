#include <gtest/gtest.h>

#include <string>

#include "support/drive_session.h"

namespace {

using nlohmann::json;
using tarnwick_test::DriveSession;

TEST(Driver, AnswersInitialSnapshotAndVersionWhateverTheArguments) {
  DriveSession drive;
  EXPECT_EQ(drive.call_line("wizard_get"), std::string(R"({"ok":)") + tarnwick_test::initial_wizard_json + "}");
  for (const json& args : {json::object(), json{{"x", 1}}, json::array(), json(nullptr)}) {
    EXPECT_EQ(drive.call("update_current_version", args), (json{{"ok", "0.3.0"}})) << args;
  }
  drive.finish();
  EXPECT_EQ(drive.exit_status(), 0);
}

TEST(Driver, NearMissNamesAreRefusedAsTextAndChangeNothing) {
  DriveSession drive;
  for (const char* name : {"Wizard_get", "wizard_get ", "wizard", "", "wizard_select_model_"}) {
    json reply = drive.call(name, {{"modelId", "orin-nano-super-devkit"}});
    ASSERT_TRUE(reply.contains("refused")) << name << ": " << reply;
    EXPECT_TRUE(reply["refused"].is_string());
    EXPECT_NE(reply["refused"].get<std::string>().find(name), std::string::npos);
  }
  EXPECT_EQ(drive.call_line("wizard_get"), std::string(R"({"ok":)") + tarnwick_test::initial_wizard_json + "}");
}

TEST(Driver, EchoesRequestIdsAndRefusesMalformedLines) {
  DriveSession drive;
  drive.send_line(R"({"cmd":"update_current_version","id":"a-1"})");
  EXPECT_EQ(json::parse(drive.read_line().value()), (json{{"id", "a-1"}, {"ok", "0.3.0"}}));
  drive.send_line("not json");
  EXPECT_TRUE(json::parse(drive.read_line().value()).contains("refused"));
}

}  // namespace
