#include "app/ConsoleHoldingGui.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace {

// A module object that writes a log line from inside each operation and notes whether the
// line reached the console at once.
class ProbeGui : public ClientGui {
 public:
  ProbeGui(ConsoleGate& gate, std::ostringstream& out) : gate_(gate), out_(out) {}
  // Overwritten by each probed call, so it must be read before the next one is made.
  bool heldInside = false;

  void Initialize(GuiExchangeBlock*) override { Probe(); }
  void Reserved1() override {}
  void Deactivate() override { Probe(); }
  bool ChooseSaveFile(const char*, char*, int) override { return Probe(); }
  bool ChooseOpenFile(const char*, char*, int) override { return Probe(); }
  LaunchResult ShowLogin(GuiExchangeBlock*) override { return Probe(), LAUNCH_EXIT; }
  LaunchResult ShowProgress(GuiExchangeBlock*) override { return Probe(), LAUNCH_EXIT; }
  void HideProgress() override { Probe(); }
  void SetRestartRequired(int) override { Probe(); }
  void SetProgressText(const char*) override { Probe(); }
  void SetProgressFraction(float) override { Probe(); }
  LaunchResult ShowOobTypeChoice(GuiExchangeBlock*) override { return Probe(), LAUNCH_EXIT; }
  LaunchResult ShowOobCodeEntry(GuiExchangeBlock*, bool) override { return Probe(), LAUNCH_EXIT; }
  void Reserved2() override {}
  void Reserved3() override {}
  LaunchResult ShowErrorDialog(const char*, int, int, const char*, bool) override {
    return Probe(), LAUNCH_EXIT;
  }
  bool AskProxyCredentials(char*, int, char*, int) override { return Probe(); }
  void Reserved4() override {}
  void Reserved5() override {}
  void Reserved6() override {}
  void ShowUpdateAvailable(const char*, const char*, const char*, const char*) override { Probe(); }
  void ShowInfo(const char*, const char*, int) override { Probe(); }

 private:
  // Compares the stream's length around one write: with the gate open it grows by the 5 bytes of
  // the line and heldInside becomes false; with the gate closed it stays the same and heldInside
  // becomes true. The constant false result lets the bool operations return the call directly,
  // while the LaunchResult ones drop it through the comma operator.
  bool Probe() {
    const size_t before = out_.str().size();
    gate_.Write("line\n", true);
    heldInside = out_.str().size() == before;
    return false;
  }
  ConsoleGate& gate_;
  std::ostringstream& out_;
};

TEST(ConsoleHoldingGuiTest, DialogsHoldTheConsoleCopyOtherOperationsPassStraightOn) {
  std::ostringstream out;
  // Declared after the stream and before its users: destruction runs in reverse, so nothing
  // outlives an object it refers to.
  ConsoleGate gate(out, /*enabled=*/true);
  ProbeGui probe(gate, out);
  ConsoleHoldingGui gui(probe, gate);
  GuiExchangeBlock block = {};
  char a[16], b[16];
  struct Case {
    const char* name;
    std::function<void()> call;
    bool held;
  } cases[] = {
      {"ChooseSaveFile", [&] { gui.ChooseSaveFile("f", a, sizeof a); }, true},
      {"ChooseOpenFile", [&] { gui.ChooseOpenFile("*", a, sizeof a); }, true},
      {"ShowLogin", [&] { gui.ShowLogin(&block); }, true},
      {"ShowProgress", [&] { gui.ShowProgress(&block); }, true},
      {"ShowOobTypeChoice", [&] { gui.ShowOobTypeChoice(&block); }, true},
      {"ShowOobCodeEntry", [&] { gui.ShowOobCodeEntry(&block, false); }, true},
      {"ShowErrorDialog", [&] { gui.ShowErrorDialog("m", 1, 0, "d", false); }, true},
      {"AskProxyCredentials", [&] { gui.AskProxyCredentials(a, sizeof a, b, sizeof b); }, true},
      {"ShowUpdateAvailable", [&] { gui.ShowUpdateAvailable("n", "2", "1", "p"); }, true},
      {"ShowInfo", [&] { gui.ShowInfo("t", "x", 0); }, true},
      {"Initialize", [&] { gui.Initialize(&block); }, false},
      {"HideProgress", [&] { gui.HideProgress(); }, false},
      {"SetProgressText", [&] { gui.SetProgressText("s"); }, false},
      {"SetProgressFraction", [&] { gui.SetProgressFraction(0.5f); }, false},
      {"SetRestartRequired", [&] { gui.SetRestartRequired(1); }, false},
      {"Deactivate", [&] { gui.Deactivate(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    c.call();
    EXPECT_EQ(probe.heldInside, c.held);
    // This also catches a call that never reached the probe: heldInside would still hold the
    // previous case's value, but the cleared stream would stay empty.
    EXPECT_EQ(out.str(), "line\n");  // out after the call either way
  }
}

}  // namespace
