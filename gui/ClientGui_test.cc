// The fixed binary layout of the GUI module interface: field offsets of the exchange block and
// the virtual table slots that a module built against include/bq/ClientGui.h alone relies on.
#include "bq/ClientGui.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

// x86-64 Itanium layout of GuiExchangeBlock.
static_assert(sizeof(LaunchResult) == 4);
// Results travel through the virtual table as plain numbers, so renumbering an enumerator would
// change the meaning of what an already built module returns: a 3 must go on meaning
// LAUNCH_STARTOVER.
static_assert(LAUNCH_FAIL == 0 && LAUNCH_SUCCESS == 1 && LAUNCH_EXIT == 2 &&
              LAUNCH_STARTOVER == 3 && LAUNCH_ERROR == 4 && LAUNCH_RESENDOOB == 5);
// The five text fields start 256 bytes apart, so resizing one shifts all that follow it. The last
// starts at 1024 and ends where the pointers begin, at 1280.
static_assert(offsetof(GuiExchangeBlock, userName) == 0);
static_assert(offsetof(GuiExchangeBlock, spareText) == 256);
static_assert(offsetof(GuiExchangeBlock, inviteCode) == 512);
static_assert(offsetof(GuiExchangeBlock, oobCode) == 768);
static_assert(offsetof(GuiExchangeBlock, deviceName) == 1024);
static_assert(offsetof(GuiExchangeBlock, userNamePtr) == 1280);
static_assert(offsetof(GuiExchangeBlock, spareTextPtr) == 1288);
static_assert(offsetof(GuiExchangeBlock, inviteCodePtr) == 1296);
static_assert(offsetof(GuiExchangeBlock, oobCodePtr) == 1304);
static_assert(offsetof(GuiExchangeBlock, deviceNamePtr) == 1312);
// These two fields take 4 bytes each, from 1320 to 1328. As 1328 is a multiple of 8, the pointers
// after them need no padding.
static_assert(offsetof(GuiExchangeBlock, serverEnvironment) == 1320);
static_assert(offsetof(GuiExchangeBlock, oobType) == 1324);
static_assert(offsetof(GuiExchangeBlock, serverEnvironmentPtr) == 1328);
static_assert(offsetof(GuiExchangeBlock, oobTypePtr) == 1336);
// The fields from here to oobApp lie one byte apart and guiOption starts at 1350. The next pointer
// needs a multiple of 8, which puts it at 1352.
static_assert(offsetof(GuiExchangeBlock, idleTimeout) == 1344);
static_assert(offsetof(GuiExchangeBlock, errorPending) == 1345);
static_assert(offsetof(GuiExchangeBlock, oobVoice) == 1346);
static_assert(offsetof(GuiExchangeBlock, oobSms) == 1347);
static_assert(offsetof(GuiExchangeBlock, oobApp) == 1348);
static_assert(offsetof(GuiExchangeBlock, remember) == 1349);
static_assert(offsetof(GuiExchangeBlock, guiOption) == 1350);
static_assert(offsetof(GuiExchangeBlock, idleTimeoutPtr) == 1352);
static_assert(offsetof(GuiExchangeBlock, errorPendingPtr) == 1360);
static_assert(offsetof(GuiExchangeBlock, oobVoicePtr) == 1368);
static_assert(offsetof(GuiExchangeBlock, oobSmsPtr) == 1376);
static_assert(offsetof(GuiExchangeBlock, oobAppPtr) == 1384);
static_assert(offsetof(GuiExchangeBlock, rememberPtr) == 1392);
static_assert(offsetof(GuiExchangeBlock, guiOptionPtr) == 1400);
static_assert(offsetof(GuiExchangeBlock, voiceDevices) == 1408);
static_assert(offsetof(GuiExchangeBlock, smsDevices) == 1416);
static_assert(offsetof(GuiExchangeBlock, voiceDevicesPtr) == 1424);
static_assert(offsetof(GuiExchangeBlock, smsDevicesPtr) == 1432);
static_assert(offsetof(GuiExchangeBlock, onUpdates) == 1440);
static_assert(offsetof(GuiExchangeBlock, onGuiEvent) == 1448);
static_assert(offsetof(GuiExchangeBlock, main) == 1456);
static_assert(offsetof(GuiExchangeBlock, updateChecksOn) == 1464);
// A field appended to the block moves none of the offsets above, so the total size is checked as
// well.
static_assert(sizeof(GuiExchangeBlock) == 1472);
static_assert(alignof(GuiExchangeBlock) == 8);
// Standard layout makes the offsetof checks above well defined. Trivially copyable means the block
// can be copied as bytes and has no destructor to run.
static_assert(std::is_standard_layout_v<GuiExchangeBlock> &&
              std::is_trivially_copyable_v<GuiExchangeBlock>);
// A data member added to the interface would move the fields of every class derived from it, which
// modules already built would not know.
static_assert(sizeof(ClientGui) == sizeof(void*), "only the virtual table pointer");

namespace {

// Records each operation with its arguments, so a call through a raw slot shows which
// operation sits there.
class RecordingGui : public ClientGui {
 public:
  // The vector is borrowed and must outlive this object, because the destructor writes to it too.
  // The first test therefore declares calls before gui, so that gui is destroyed first.
  explicit RecordingGui(std::vector<std::string>* calls) : calls_(calls) {}
  ~RecordingGui() override { calls_->push_back("~ClientGui"); }

  // Reading userName through the pointer shows that the block itself arrived, not just that the
  // slot was reached.
  void Initialize(GuiExchangeBlock* block) override {
    calls_->push_back("Initialize " + std::string(block->userName));
  }
  // The reserved operations record themselves like the others, so a placeholder that is removed or
  // moved shows up as a wrong slot.
  void Reserved1() override { calls_->push_back("Reserved1"); }
  void Deactivate() override { calls_->push_back("Deactivate"); }
  bool ChooseSaveFile(const char* suggestedName, char* path, int pathSize) override {
    calls_->push_back("ChooseSaveFile " + std::string(suggestedName) + " " +
                      std::to_string(pathSize));
    // Writing through path shows that the output pointer arrived in its place. ChooseOpenFile
    // later empties the same buffer.
    std::strcpy(path, "/saved");
    return true;
  }
  bool ChooseOpenFile(const char* typeFilter, char* path, int pathSize) override {
    calls_->push_back("ChooseOpenFile " + std::string(typeFilter) + " " + std::to_string(pathSize));
    path[0] = '\0';
    return false;
  }
  LaunchResult ShowLogin(GuiExchangeBlock* block) override {
    calls_->push_back("ShowLogin " + std::string(block->userName));
    // Each operation that returns a LaunchResult gives a different enumerator, so the result alone
    // tells them apart. None gives LAUNCH_FAIL, whose 0 is also what CallSlot reports for a void
    // operation.
    return LAUNCH_STARTOVER;
  }
  LaunchResult ShowProgress(GuiExchangeBlock*) override {
    calls_->push_back("ShowProgress");
    return LAUNCH_SUCCESS;
  }
  void HideProgress() override { calls_->push_back("HideProgress"); }
  void SetRestartRequired(int required) override {
    calls_->push_back("SetRestartRequired " + std::to_string(required));
  }
  void SetProgressText(const char* text) override {
    calls_->push_back("SetProgressText " + std::string(text));
  }
  void SetProgressFraction(float fraction) override {
    // std::to_string prints six decimals, so 0.5 is recorded as "0.500000". The value is exact in
    // binary, which keeps the text comparison free of rounding.
    calls_->push_back("SetProgressFraction " + std::to_string(fraction));
  }
  LaunchResult ShowOobTypeChoice(GuiExchangeBlock*) override {
    calls_->push_back("ShowOobTypeChoice");
    return LAUNCH_EXIT;
  }
  LaunchResult ShowOobCodeEntry(GuiExchangeBlock*, bool retry) override {
    calls_->push_back("ShowOobCodeEntry " + std::to_string(retry));
    return LAUNCH_RESENDOOB;
  }
  void Reserved2() override { calls_->push_back("Reserved2"); }
  void Reserved3() override { calls_->push_back("Reserved3"); }
  LaunchResult ShowErrorDialog(const char* message, int serverEnvironment, int errorCode,
                               const char* detail, bool clientUpdated) override {
    // The arguments are recorded in declaration order. The test passes 2 and 9 for the two
    // numbers, so swapping them would change the record.
    calls_->push_back("ShowErrorDialog " + std::string(message) + " " +
                      std::to_string(serverEnvironment) + " " + std::to_string(errorCode) + " " +
                      detail + " " + std::to_string(clientUpdated));
    return LAUNCH_ERROR;
  }
  bool AskProxyCredentials(char* user, int userSize, char* password, int passwordSize) override {
    calls_->push_back("AskProxyCredentials " + std::to_string(userSize) + " " +
                      std::to_string(passwordSize));
    // The two buffers get different texts, so exchanged user and password pointers would be
    // noticed at the end of the test.
    std::strcpy(user, "u");
    std::strcpy(password, "p");
    return true;
  }
  void Reserved4() override { calls_->push_back("Reserved4"); }
  void Reserved5() override { calls_->push_back("Reserved5"); }
  void Reserved6() override { calls_->push_back("Reserved6"); }
  void ShowUpdateAvailable(const char* appName, const char* offeredVersion, const char* ownVersion,
                           const char* notesPath) override {
    calls_->push_back("ShowUpdateAvailable " + std::string(appName) + " " + offeredVersion + " " +
                      ownVersion + " " + notesPath);
  }
  void ShowInfo(const char* title, const char* text, int flags) override {
    calls_->push_back("ShowInfo " + std::string(title) + " " + text + " " + std::to_string(flags));
  }

 private:
  std::vector<std::string>* calls_;
};

// Slot `index` of the object's virtual table, as the plain function an Itanium virtual call
// reaches: the object first, then the arguments.
template <typename Function>
Function SlotOf(ClientGui* gui, int index) {
  // The object's first word points at the entry for slot 0, not at the type information stored
  // before it, so index counts virtual functions directly. Nothing checks index against the
  // table's length.
  void** table = *reinterpret_cast<void***>(gui);
  return reinterpret_cast<Function>(table[index]);
}

// Calls slot `index` with args as an operation returning Result; the result as an int.
template <typename Result, typename... Args>
int CallSlot(ClientGui* gui, int index, Args... args) {
  // Args are deduced from the values passed, so a caller must give exactly the operation's
  // parameter types. A double in place of a float, for instance, would build a different function
  // type and the callee would misread the argument.
  const auto function = SlotOf<Result (*)(ClientGui*, Args...)>(gui, index);
  // A void result cannot be cast to int, so that case is split off at compile time and reported as
  // 0.
  if constexpr (std::is_void_v<Result>) {
    function(gui, args...);
    return 0;
  } else {
    // The cast lets one check cover both kinds of result: true becomes 1, and LAUNCH_RESENDOOB
    // becomes 5.
    return static_cast<int>(function(gui, args...));
  }
}

// Covers slots 2 to 23; calling 0 or 1 here would destroy gui. The numbers follow from the
// declaration order in ClientGui, as an override takes over its base's slot wherever RecordingGui
// declares it.
TEST(ClientGuiInterface, VirtualTableSlotsAreInTheFixedOrder) {
  std::vector<std::string> calls;
  RecordingGui gui(&calls);
  GuiExchangeBlock block = {};
  std::strcpy(block.userName, "alice");
  char path[256];
  char user[256];
  char password[64];
  const char* text = "x";

  // Each call through a raw slot must reach exactly the operation named, with its arguments.
  const auto check = [&](int slot, const std::string& record, int result, auto call) {
    // Emptying the list first means that the comparison below sees this call alone, and fails as
    // well if nothing or more than one operation was recorded.
    calls.clear();
    // The call has to run before calls is compared. EXPECT lets the remaining slots be tested
    // after a mismatch. The slot number given to check only labels the message; the lambda carries
    // its own, so both must be changed together.
    EXPECT_EQ(call(), result) << "slot " << slot;
    EXPECT_EQ(calls, std::vector<std::string>{record}) << "slot " << slot;
  };
  check(2, "Initialize alice", 0, [&] { return CallSlot<void>(&gui, 2, &block); });
  check(3, "Reserved1", 0, [&] { return CallSlot<void>(&gui, 3); });
  check(4, "Deactivate", 0, [&] { return CallSlot<void>(&gui, 4); });
  check(5, "ChooseSaveFile a.pdf 256", 1,
        [&] { return CallSlot<bool>(&gui, 5, "a.pdf", path, 256); });
  // The size differs from the 256 passed to slot 5, so the two file choosers differ in their size
  // as well as in their name. It stays within the real buffer.
  check(6, "ChooseOpenFile *.txt 128", 0,
        [&] { return CallSlot<bool>(&gui, 6, "*.txt", path, 128); });
  check(7, "ShowLogin alice", LAUNCH_STARTOVER,
        [&] { return CallSlot<LaunchResult>(&gui, 7, &block); });
  check(8, "ShowProgress", LAUNCH_SUCCESS, [&] { return CallSlot<LaunchResult>(&gui, 8, &block); });
  check(9, "HideProgress", 0, [&] { return CallSlot<void>(&gui, 9); });
  check(10, "SetRestartRequired 1", 0, [&] { return CallSlot<void>(&gui, 10, 1); });
  check(11, "SetProgressText x", 0, [&] { return CallSlot<void>(&gui, 11, text); });
  // The f suffix matters: it makes the deduced parameter a float, as SetProgressFraction declares
  // it.
  check(12, "SetProgressFraction 0.500000", 0, [&] { return CallSlot<void>(&gui, 12, 0.5f); });
  check(13, "ShowOobTypeChoice", LAUNCH_EXIT,
        [&] { return CallSlot<LaunchResult>(&gui, 13, &block); });
  // Passing true rather than 1 makes the deduced parameter a bool, which is recorded as "1".
  check(14, "ShowOobCodeEntry 1", LAUNCH_RESENDOOB,
        [&] { return CallSlot<LaunchResult>(&gui, 14, &block, true); });
  check(15, "Reserved2", 0, [&] { return CallSlot<void>(&gui, 15); });
  check(16, "Reserved3", 0, [&] { return CallSlot<void>(&gui, 16); });
  check(17, "ShowErrorDialog m 2 9 d 1", LAUNCH_ERROR,
        [&] { return CallSlot<LaunchResult>(&gui, 17, "m", 2, 9, "d", true); });
  check(18, "AskProxyCredentials 256 64", 1,
        [&] { return CallSlot<bool>(&gui, 18, user, 256, password, 64); });
  check(19, "Reserved4", 0, [&] { return CallSlot<void>(&gui, 19); });
  check(20, "Reserved5", 0, [&] { return CallSlot<void>(&gui, 20); });
  check(21, "Reserved6", 0, [&] { return CallSlot<void>(&gui, 21); });
  check(22, "ShowUpdateAvailable app 2.0 1.0.0.0 notes", 0,
        [&] { return CallSlot<void>(&gui, 22, "app", "2.0", "1.0.0.0", "notes"); });
  check(23, "ShowInfo t x 0", 0, [&] { return CallSlot<void>(&gui, 23, "t", text, 0); });
  // The path is empty only because slot 6 ran after slot 5, which had left "/saved" there.
  // Changing the order of those two calls would break this.
  EXPECT_STREQ(path, "");
  EXPECT_STREQ(user, "u");
  EXPECT_STREQ(password, "p");
}

// A virtual destructor takes two entries in an Itanium table, one that only destroys and one that
// also frees. That is why the operations start at slot 2.
TEST(ClientGuiInterface, TheTwoDestructorSlotsComeFirst) {
  std::vector<std::string> calls;
  // Slot 0 destroys without freeing: the object sits in storage of our own.
  alignas(RecordingGui) unsigned char storage[sizeof(RecordingGui)];
  ClientGui* inPlace = new (storage) RecordingGui(&calls);
  // This ends the object's life. The storage is a plain byte array, so no second destructor runs
  // when the scope ends, and delete must not be used on it.
  SlotOf<void (*)(ClientGui*)>(inPlace, 0)(inPlace);
  EXPECT_EQ(calls, std::vector<std::string>{"~ClientGui"});

  // Slot 1 destroys and frees (the sanitizer build checks that the memory was released).
  calls.clear();
  ClientGui* onHeap = new RecordingGui(&calls);
  // The object is gone after this call, so the test must not delete it. The record can still be
  // read because the vector lies outside the object.
  SlotOf<void (*)(ClientGui*)>(onHeap, 1)(onHeap);
  EXPECT_EQ(calls, std::vector<std::string>{"~ClientGui"});
}

}  // namespace
