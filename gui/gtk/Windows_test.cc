// The GTK windows' pieces in this process, on a virtual X server of the test's own.
#include <gtest/gtest.h>

#include "gui/gtk/CodeWindows.h"
#include "gui/gtk/DialogSupport.h"
#include "gui/gtk/LoginWindow.h"
#include "gui/terminal/VisibleText.h"
#include "gui/testing/XServer.h"

namespace {

class GtkWindows : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (RunProgram({"sh", "-c", "command -v Xvfb >/dev/null"}) != 0) return;
    server = new XServer();
    setenv("NO_AT_BRIDGE", "1", 1);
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
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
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
    g_object_ref_sink(label);
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), VisibleText(text));
    EXPECT_TRUE(g_utf8_validate(gtk_label_get_text(GTK_LABEL(label)), -1, nullptr));
    g_object_unref(label);
  }
  GtkWidget* label = LiteralLabel("<b>x</b>");
  g_object_ref_sink(label);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "<b>x</b>");
  g_object_unref(label);
}

TEST_F(GtkWindows, TheCodeIsTypedMaskedAndAnEmptyCodeAsksForANewOne) {
  CodeEntry answer;
  answer.result = LAUNCH_FAIL;
  const Dismiss dismiss =
      OpenCodeEntryWindow(false, "phone-a", [&](const CodeEntry& given) { answer = given; });
  GtkWidget* window = ShownWindow("One-time code");
  ASSERT_NE(window, nullptr);
  GtkWidget* entry = Find(window, GTK_TYPE_ENTRY);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry)));
  EXPECT_TRUE(gtk_widget_has_focus(entry) || gtk_widget_is_focus(entry));
  gtk_dialog_response(GTK_DIALOG(window), LAUNCH_SUCCESS);
  EXPECT_EQ(answer.result, LAUNCH_RESENDOOB);
}

TEST_F(GtkWindows, ClosingAWindowFromOutsideAnswersAsClosed) {
  LoginAnswer answer;
  answer.result = LAUNCH_SUCCESS;
  int answers = 0;
  LoginForm form;
  form.savedNames = SplitSavedNames("carol;dave");
  const Dismiss dismiss = OpenLoginWindow(form, nullptr, [&](const LoginAnswer& given) {
    answer = given;
    ++answers;
  });
  GtkWidget* window = ShownWindow("Log in");
  ASSERT_NE(window, nullptr);
  GtkWidget* names = Find(window, GTK_TYPE_COMBO_BOX_TEXT);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(names)))), "carol");
  dismiss();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answer.result, LAUNCH_EXIT);
}

TEST(SavedNames, SplitOnSemicolonsWithoutEmptyNames) {
  EXPECT_EQ(SplitSavedNames(""), std::vector<std::string>{});
  EXPECT_EQ(SplitSavedNames("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(SplitSavedNames("a;;b;"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
