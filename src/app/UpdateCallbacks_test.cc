// The update check as the GUI module asks for it, through the callbacks of the exchange block.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/GuiCallbacks.h"
#include "app/Main.h"
#include "app/testing/RecordingGui.h"
#include "launcher/UserNames.h"
#include "update/testing/FeedFixture.h"

// Only this file of the program includes it.
#include "update/testing/OpenSslTsanSuppressions.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// The install log in a home of the test's own names the installation directory, where the
// check leaves rss and notes.
class UpdateCallbacksTest : public FeedFixture {
 protected:
  UpdateCallbacksTest() {
    const char* home = getenv("HOME");
    if (home) savedHome_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    // The saved user names go to the test's home, never to the person's config.
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config) savedConfig_ = config;
    unsetenv("XDG_CONFIG_HOME");
    home_.Write(".Brisolt.install.log", "LASTINSTALLPATH=" + install_.path() + "\n");
    main_.run.gui = &gui_;
  }
  ~UpdateCallbacksTest() override {
    setenv("HOME", savedHome_.c_str(), 1);
    if (!savedConfig_.empty()) setenv("XDG_CONFIG_HOME", savedConfig_.c_str(), 1);
  }

  void Start() {
    StartServer();
    main_.updates.SetFeedUrl(FeedUrl());
  }
  std::string Offer() const {
    return "UpdateAvailable Brisolt Client.eng | 1.1.4 | 1.1.3.6 | " + install_.path() + "/notes";
  }

  TempDir home_;
  std::string savedHome_;
  std::string savedConfig_;
  RecordingGui gui_;
  Main main_;
};

struct EventCase {
  int event;
  bool checks;
};

TEST_F(UpdateCallbacksTest, OnlyEvent101ChecksAndShowsTheOffer) {
  Start();
  const EventCase cases[] = {{101, true}, {105, false}, {0, false}, {102, false}};
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.event);
    RecordingGui gui;
    main_.run.gui = &gui;
    MainOnGUICB(&main_, c.event, nullptr);
    if (c.checks) {
      EXPECT_THAT(gui.Calls(), ElementsAre(Offer()));
    } else {
      EXPECT_THAT(gui.Calls(), IsEmpty());
    }
    main_.run.gui = &gui_;
  }
  EXPECT_EQ(ReadFile(install_.Path("notes")), NOTES_TEXT);
}

// Event 105 forgets the one saved name it is given, or all of them without one; the file of
// the names is in the person's config folder.
TEST_F(UpdateCallbacksTest, Event105ForgetsOneSavedNameOrAll) {
  const std::string names = home_.path() + "/.config/bqcli/usernames";
  SavedUserNames::Update([](const std::string&) { return std::string("alice;bob;carol"); });
  ASSERT_EQ(ReadFile(names), "alice\nbob\ncarol\n");
  char bob[] = "bob";
  MainOnGUICB(&main_, GUI_EVENT_CLEAR_USER_NAMES, bob);
  EXPECT_EQ(SavedUserNames::Load(), "alice;carol");
  MainOnGUICB(&main_, GUI_EVENT_CLEAR_USER_NAMES, nullptr);
  EXPECT_EQ(SavedUserNames::Load(), "");
  EXPECT_FALSE(std::filesystem::exists(names));
  EXPECT_THAT(gui_.Calls(), IsEmpty());
}

TEST_F(UpdateCallbacksTest, AskedForWithNothingNewerSaysSo) {
  Serve(FeedDocument("1.1.3.6", "/client/notes/1.1.4.html"));
  Start();
  MainOnUpdatesCB(&main_);
  EXPECT_THAT(gui_.Calls(), ElementsAre("Info Software Update | You have the latest version. | 0"));
}

TEST_F(UpdateCallbacksTest, WithoutAGuiNothingIsChecked) {
  Start();
  main_.run.gui = nullptr;
  MainOnUpdatesCB(&main_);
  MainOnGUICB(&main_, GUI_EVENT_CHECK_UPDATES, nullptr);
  MainOnUpdatesCB(nullptr);
  EXPECT_THAT(StopAndReadLog(), Not(HasSubstr("GET")));
}

}  // namespace
