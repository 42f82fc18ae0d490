// The GTK windows' pieces in this process, on a virtual X server of the test's own.
#include <gtest/gtest.h>

#include "gui/gtk/CodeWindows.h"
#include "gui/gtk/DialogSupport.h"
#include "gui/gtk/ErrorDialog.h"
#include "gui/gtk/FileDialogs.h"
#include "gui/gtk/LoginWindow.h"
#include "gui/terminal/VisibleText.h"
#include "gui/testing/XServer.h"

namespace {

// Shares one X server and one GTK initialisation among the suite's tests, since GTK is set up once
// per process. The tests open real windows, find the widgets by title and type, and act on them
// directly. No main loop is run: the signals involved are handled inside the call that emits them,
// so results can be checked on the next line.
class GtkWindows : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves server null and started false, which makes SetUp skip each test
    // instead of failing it.
    if (RunProgram({"sh", "-c", "command -v Xvfb >/dev/null"}) != 0) return;
    server = new XServer();
    // Keeps GTK from loading its accessibility bridge, which would look for a session bus. It has
    // to be set before GTK is initialised.
    setenv("NO_AT_BRIDGE", "1", 1);
    // gtk_init_check reports failure where gtk_init would end the process. It is not reached when
    // the server has no display to offer.
    started = !server->display().empty() && gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!started) GTEST_SKIP() << "no X server could be started (Xvfb missing or failing)";
  }

  // The first widget of type below widget, depth first.
  static GtkWidget* Find(GtkWidget* widget, GType type) {
    // Subclasses match too, so asking for GTK_TYPE_BUTTON can also return a toggle button.
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    // The loop stops through its condition rather than by returning, so the list is freed on each
    // path. Only the list belongs to the caller, not the widgets in it.
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
      found = Find(GTK_WIDGET(child->data), type);
    }
    g_list_free(children);
    return found;
  }

  // The shown top-level window with this title.
  static GtkWidget* ShownWindow(const char* title) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* shown = nullptr;
    for (GList* window = windows; window != nullptr; window = window->next) {
      // A window may have no title, and building a std::string from null is undefined, hence the
      // check first.
      const char* its = gtk_window_get_title(GTK_WINDOW(window->data));
      if (its != nullptr && std::string(its) == title &&
          gtk_widget_get_visible(GTK_WIDGET(window->data))) {
        shown = GTK_WIDGET(window->data);
      }
    }
    g_list_free(windows);
    return shown;
  }

  static inline XServer* server = nullptr;
  static inline bool started = false;
};

TEST_F(GtkWindows, TextFromOutsideIsShownLiterallyNeverAsMarkup) {
  // Markup, terminal control characters, a direction override and invalid UTF-8. The second
  // literal is split before "bell" because its first letters are hex digits and would otherwise be
  // read as part of the \x07 escape.
  const std::string hostile[] = {
      "<b>bold</b> &amp; <span foreground=\"red\">red</span>",
      "line\x1b[2J\x07"
      "bell\x01",
      "\xe2\x80\xaegnp.exe",  // right-to-left override
      "\xff\xfe"
      " not UTF-8",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    GtkWidget* label = LiteralLabel(text);
    // A new widget has only a floating reference. Sinking it makes the test the owner, so the
    // unref below destroys the label, which never gets a parent.
    g_object_ref_sink(label);
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), VisibleText(text));
    EXPECT_TRUE(g_utf8_validate(gtk_label_get_text(GTK_LABEL(label)), -1, nullptr));
    g_object_unref(label);
  }
  GtkWidget* label = LiteralLabel("<b>x</b>");
  g_object_ref_sink(label);
  // The loop compares with whatever VisibleText returns; this pins the exact text, tags included.
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "<b>x</b>");
  g_object_unref(label);
}

TEST_F(GtkWindows, TheCodeIsTypedMaskedAndAnEmptyCodeAsksForANewOne) {
  CodeEntry answer;
  // Starts from a result the test does not expect, so an answer that never arrives makes the last
  // check fail.
  answer.result = LAUNCH_FAIL;
  const Dismiss dismiss =
      OpenCodeEntryWindow(false, "phone-a", [&](const CodeEntry& given) { answer = given; });
  GtkWidget* window = ShownWindow("One-time code - Brisolt");
  ASSERT_NE(window, nullptr);
  GtkWidget* entry = Find(window, GTK_TYPE_ENTRY);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
  // has_focus also needs the window itself to hold the keyboard focus, which is not certain on a
  // bare X server. is_focus only asks whether the entry is the window's focus widget.
  EXPECT_TRUE(gtk_widget_has_focus(entry) || gtk_widget_is_focus(entry));
  // Sends the confirming response without a click. The field is still empty, so the answer must be
  // a request for a new code and not a success.
  gtk_dialog_response(GTK_DIALOG(window), LAUNCH_SUCCESS);
  EXPECT_EQ(answer.result, LAUNCH_RESENDOOB);
}

TEST_F(GtkWindows, ClosingAWindowFromOutsideAnswersAsClosed) {
  LoginAnswer answer;
  // LoginAnswer starts as LAUNCH_EXIT, the very value expected at the end, so it is changed first
  // to prove that dismiss delivered it.
  answer.result = LAUNCH_SUCCESS;
  int answers = 0;
  LoginForm form;
  form.savedNames = SplitSavedNames("carol;dave");
  const Dismiss dismiss = OpenLoginWindow(form, nullptr, nullptr, [&](const LoginAnswer& given) {
    answer = given;
    ++answers;
  });
  GtkWidget* window = ShownWindow("Log in - Brisolt");
  ASSERT_NE(window, nullptr);
  GtkWidget* names = Find(window, GTK_TYPE_COMBO_BOX_TEXT);
  ASSERT_NE(names, nullptr);
  // The text field of a combo box with an entry is its child widget; it must already offer the
  // first saved name.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(names)))), "carol");
  dismiss();
  // Counted, because a second call of done would go unnoticed if only the last answer were
  // compared.
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answer.result, LAUNCH_EXIT);
}

// "Forget" takes the name shown off the list and tells the client which one; it can only be
// used while a saved name is shown.
TEST_F(GtkWindows, ForgetTakesTheShownSavedNameOffTheList) {
  LoginForm form;
  form.savedNames = SplitSavedNames("carol;dave");
  std::vector<std::string> forgotten;
  const Dismiss dismiss = OpenLoginWindow(
      form, nullptr, [&](const std::string& name) { forgotten.push_back(name); },
      [](const LoginAnswer&) {});
  GtkWidget* window = ShownWindow("Log in - Brisolt");
  ASSERT_NE(window, nullptr);
  GtkWidget* names = Find(window, GTK_TYPE_COMBO_BOX_TEXT);
  ASSERT_NE(names, nullptr);
  GtkWidget* entry = gtk_bin_get_child(GTK_BIN(names));
  GtkWidget* forget = Find(gtk_widget_get_parent(names), GTK_TYPE_BUTTON);
  // The combo's own arrow is a button too: the Forget button is the row's second child.
  GList* row = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(names)));
  ASSERT_EQ(g_list_length(row), 2u);
  forget = GTK_WIDGET(g_list_nth_data(row, 1));
  g_list_free(row);
  // The field opens with "carol", a saved name, so the button is usable from the start.
  EXPECT_TRUE(gtk_widget_get_sensitive(forget));
  gtk_button_clicked(GTK_BUTTON(forget));
  EXPECT_EQ(forgotten, std::vector<std::string>{"carol"});
  // Forgetting also clears the field, and an empty field is no saved name, so the button turns
  // itself off.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "");
  EXPECT_FALSE(gtk_widget_get_sensitive(forget));
  // Typing a name that is still on the list is enough to enable the button; it need not be picked
  // from the list.
  gtk_entry_set_text(GTK_ENTRY(entry), "dave");
  EXPECT_TRUE(gtk_widget_get_sensitive(forget));
  gtk_entry_set_text(GTK_ENTRY(entry), "carol");  // gone from the list
  EXPECT_FALSE(gtk_widget_get_sensitive(forget));
  // Closes the window so that ShownWindow cannot find it by the same title in another test.
  dismiss();
}

// A plain TEST, as HumaneError and IsUpdatedNotice work on text alone and can run without an X
// server.
TEST(ErrorText, OneTextWithTheCodeOnALineOfItsOwn) {
  // The table fixes these rules: a "(9)" that repeats the code leaves the text, message and detail
  // are joined by one blank even when the message already ends in one, code 0 gives no code line,
  // and a known error name is replaced by a sentence and moves to the code line.
  const struct {
    const char* message;
    const char* detail;
    int code;
    const char* text;
    const char* codeLine;
  } cases[] = {
      {"We couldn't find that user. (9)", "Please check the spelling and try again.", 9,
       "We couldn't find that user. Please check the spelling and try again.", "Error code 9."},
      {"Bad username.  Names must be between 3 and 160",
       "characters and may not contain any of: \"%'()/;<>[]\\`{}|", 0,
       "Bad username.  Names must be between 3 and 160 characters and may not contain any of: "
       "\"%'()/;<>[]\\`{}|",
       ""},
      {"Failed to connect to server: ", "localhost:47443 (Connection refused)", 0,
       "Failed to connect to server: localhost:47443 (Connection refused)", ""},
      {"Error LOGIN_DISALLOWED_TIME", "Outside office hours", 20,
       "Logging in is not allowed at this time. Outside office hours",
       "Error code 20 (LOGIN_DISALLOWED_TIME)."},
      {"Update required", "Open https://www.brisolt.test/get to download the new version", 1,
       "Update required Open https://www.brisolt.test/get to download the new version",
       "Error code 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ErrorReport report;
    report.message = c.message;
    report.detail = c.detail;
    report.errorCode = c.code;
    const ErrorText shown = HumaneError(report);
    EXPECT_EQ(shown.text, c.text);
    EXPECT_EQ(shown.codeLine, c.codeLine);
  }
  ErrorReport updated;
  updated.message = "The Brisolt client has been updated.";
  // Stays true for both checks, so the differing result can only come from the message.
  updated.onlyQuit = true;
  EXPECT_TRUE(IsUpdatedNotice(updated));
  updated.message = "One of our fingerprint checks failed. (4)";
  EXPECT_FALSE(IsUpdatedNotice(updated));  // an error of an updated client stays an error
}

TEST(FilterName, TheKindsOfFileAndThePatterns) {
  // Two patterns that differ only in case are one kind of file, yet both are listed in the
  // brackets.
  EXPECT_EQ(FilterName("*.zzqq;*.ZZQQ"), "ZZQQ file (*.zzqq, *.ZZQQ)");
  EXPECT_EQ(FilterName("report-*"), "Files named report-* (report-*)");
  // Only the structure is checked: the kinds joined by "or", the patterns by a comma, and no
  // semicolon left over.
  const std::string named = FilterName("*.pdf;*.txt");
  EXPECT_NE(named.find(" or "), std::string::npos) << named;
  EXPECT_NE(named.find("(*.pdf, *.txt)"), std::string::npos) << named;
  EXPECT_EQ(named.find(';'), std::string::npos) << named;
  // There is no pattern between the semicolons, so the text comes back unchanged.
  EXPECT_EQ(FilterName(";;"), ";;");
}

TEST(SavedNames, SplitOnSemicolonsWithoutEmptyNames) {
  // An empty field gives an empty list, not a list with one empty name.
  EXPECT_EQ(SplitSavedNames(""), std::vector<std::string>{});
  EXPECT_EQ(SplitSavedNames("a"), std::vector<std::string>{"a"});
  // The doubled semicolon and the one at the end would each produce an empty name if pieces were
  // kept unchecked.
  EXPECT_EQ(SplitSavedNames("a;;b;"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
