// The virtual tables of the plug-in interfaces must keep the layout plug-ins are built against.
#include "bq/Plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The slot of a virtual operation, from the Itanium ABI's pointer-to-member representation:
// one plus the byte offset of its entry in the table.
template <typename MemberFunction>
long SlotOf(MemberFunction function) {
  // A pointer to member function is two words here. With 8-byte pointers, the third table entry
  // lies at byte 16, so the first word holds 17 and (17 - 1) / 8 gives slot 2. The adjustment is
  // copied but not used.
  struct {
    unsigned long pointer;
    long adjustment;
  } representation;
  // If the member pointer had another size, the copy below would read or leave the wrong bytes, so
  // the build stops instead.
  static_assert(sizeof function == sizeof representation, "Itanium member function pointer");
  // The language has no cast from a member pointer to an integer, so the bytes are copied out.
  memcpy(&representation, &function, sizeof representation);
  // A non-virtual function has its code address in this word instead of an odd number. The check
  // is an EXPECT because an ASSERT cannot be used in a function that returns a value, so a slot
  // number still comes back after a failure.
  EXPECT_EQ(representation.pointer % sizeof(void*), 1u) << "not a virtual operation";
  return static_cast<long>((representation.pointer - 1) / sizeof(void*));
}

// Table entries follow declaration order, so adding, removing or moving a virtual operation shifts
// those after it, and a plug-in built earlier would then reach the wrong one.
TEST(PluginInterface, DisplaySlotsAreInTheirFixedOrder) {
  // Slots 0 and 1 are the two destructors.
  EXPECT_EQ(SlotOf(&DisplayPlugin::GetName), 2);
  // The reserved operations hold their places: without this one, Start would move from slot 4 to
  // 3.
  EXPECT_EQ(SlotOf(&DisplayPlugin::Reserved1), 3);
  EXPECT_EQ(SlotOf(&DisplayPlugin::Start), 4);
  EXPECT_EQ(SlotOf(&DisplayPlugin::SetLogger), 5);
  EXPECT_EQ(SlotOf(&DisplayPlugin::Stop), 6);
  EXPECT_EQ(SlotOf(&DisplayPlugin::Write), 7);
  EXPECT_EQ(SlotOf(&DisplayPlugin::Read), 8);
  EXPECT_EQ(SlotOf(&DisplayPlugin::Reserved2), 9);
  EXPECT_EQ(SlotOf(&DisplayPlugin::Reserved3), 10);
  EXPECT_EQ(SlotOf(&DisplayPlugin::SetDisplayIndex), 11);
  EXPECT_TRUE(std::is_polymorphic<DisplayPlugin>::value);
  EXPECT_EQ(sizeof(DisplayPlugin), sizeof(void*));  // the table pointer and nothing else
}

// This interface has no SetLogger, so Stop and Write sit one slot lower than in the display
// interface.
TEST(PluginInterface, AudioSlotsAreInTheirFixedOrder) {
  EXPECT_EQ(SlotOf(&AudioPlugin::GetName), 2);
  EXPECT_EQ(SlotOf(&AudioPlugin::Reserved1), 3);
  EXPECT_EQ(SlotOf(&AudioPlugin::Start), 4);
  EXPECT_EQ(SlotOf(&AudioPlugin::Stop), 5);
  EXPECT_EQ(SlotOf(&AudioPlugin::Write), 6);
  EXPECT_EQ(sizeof(AudioPlugin), sizeof(void*));
}

// Records every call with its arguments, to see which operation a raw slot reaches.
class RecordingDisplay final : public DisplayPlugin {
 public:
  // The list is borrowed and must outlive the object, because the destructor still appends to it.
  explicit RecordingDisplay(std::vector<std::string>* calls) : calls_(calls) {}
  ~RecordingDisplay() override { calls_->push_back("~"); }
  const char* GetName() override {
    calls_->push_back("GetName");
    return "recording";
  }
  void Reserved1() override { calls_->push_back("Reserved1"); }
  bool Start() override {
    calls_->push_back("Start");
    return true;
  }
  void SetLogger(Logger* logger) override {
    // Only the address is recorded and the logger is never dereferenced, so a made-up pointer will
    // do.
    calls_->push_back("SetLogger " + std::to_string(reinterpret_cast<uintptr_t>(logger)));
  }
  void Stop() override { calls_->push_back("Stop"); }
  int32_t Write(const char* data, int32_t length) override {
    calls_->push_back("Write " + std::string(data, static_cast<size_t>(length)));
    // One less than the length passed in, so a caller can tell the returned value from its own
    // argument: 3 gives 2.
    return length - 1;
  }
  int32_t Read(char* buffer, int32_t capacity, void* context) override {
    calls_->push_back("Read " + std::to_string(capacity) + " " +
                      std::to_string(reinterpret_cast<uintptr_t>(context)));
    // Just one byte is written whatever the capacity, so the test can announce 16384 with a
    // four-byte buffer.
    buffer[0] = 'r';
    return 1;
  }
  void Reserved2() override { calls_->push_back("Reserved2"); }
  void Reserved3() override { calls_->push_back("Reserved3"); }
  void SetDisplayIndex(int32_t index) override {
    calls_->push_back("SetDisplayIndex " + std::to_string(index));
  }

 private:
  std::vector<std::string>* calls_;
};

class RecordingAudio final : public AudioPlugin {
 public:
  explicit RecordingAudio(std::vector<std::string>* calls) : calls_(calls) {}
  ~RecordingAudio() override { calls_->push_back("~"); }
  const char* GetName() override {
    calls_->push_back("GetName");
    return "recording";
  }
  void Reserved1() override { calls_->push_back("Reserved1"); }
  bool Start() override {
    calls_->push_back("Start");
    // The opposite of the display's answer, so the two tests cover both bool results.
    return false;
  }
  void Stop() override { calls_->push_back("Stop"); }
  int32_t Write(const char* data, int32_t length, void* owner) override {
    calls_->push_back("Write " + std::string(data, static_cast<size_t>(length)) + " " +
                      std::to_string(reinterpret_cast<uintptr_t>(owner)));
    return length;
  }

 private:
  std::vector<std::string>* calls_;
};

// Entry slot of object's table, called the way a module built elsewhere is called: a plain
// function taking the object first.
template <typename Fn>
Fn SlotFunction(void* object, int slot) {
  // The table pointer is read from the object's first word, so object must be the address of the
  // interface part.
  void** table = *static_cast<void***>(object);
  // Nothing checks Fn against the operation in that slot; the caller must spell out its exact
  // parameters and result.
  return reinterpret_cast<Fn>(table[slot]);
}

TEST(PluginInterface, DisplayCallsThroughRawSlotsReachTheRightOperations) {
  std::vector<std::string> calls;
  // Allocated with new because the call through slot 1 frees it; a delete here as well would free
  // it twice.
  auto* plugin = new RecordingDisplay(&calls);
  // Converted to the interface before the type is lost, since a void pointer can no longer be
  // adjusted to the base.
  void* object = static_cast<DisplayPlugin*>(plugin);
  char buffer[4] = {};
  auto* logger = reinterpret_cast<Logger*>(uintptr_t{0x1234});

  EXPECT_STREQ(SlotFunction<const char* (*)(void*)>(object, 2)(object), "recording");
  SlotFunction<void (*)(void*)>(object, 3)(object);
  EXPECT_TRUE(SlotFunction<bool (*)(void*)>(object, 4)(object));
  SlotFunction<void (*)(void*, Logger*)>(object, 5)(object, logger);
  SlotFunction<void (*)(void*)>(object, 6)(object);
  // The extra parentheses keep the commas of the template argument from splitting the macro's
  // arguments.
  EXPECT_EQ((SlotFunction<int32_t (*)(void*, const char*, int32_t)>(object, 7)(object, "abc", 3)),
            2);
  EXPECT_EQ((SlotFunction<int32_t (*)(void*, char*, int32_t, void*)>(object, 8)(
                object, buffer, 16384, reinterpret_cast<void*>(uintptr_t{77}))),
            1);
  EXPECT_EQ(buffer[0], 'r');
  SlotFunction<void (*)(void*)>(object, 9)(object);
  SlotFunction<void (*)(void*)>(object, 10)(object);
  SlotFunction<void (*)(void*, int32_t)>(object, 11)(object, 5);
  // Slot 1, the deleting destructor, destroys and frees the object.
  SlotFunction<void (*)(void*)>(object, 1)(object);

  // The logger's 0x1234 appears as decimal 4660, and the single "~" at the end shows that slot 1
  // ran the destructor once.
  const std::vector<std::string> expected = {
      "GetName",       "Reserved1", "Start",     "SetLogger 4660",    "Stop", "Write abc",
      "Read 16384 77", "Reserved2", "Reserved3", "SetDisplayIndex 5", "~"};
  EXPECT_EQ(calls, expected);
}

TEST(PluginInterface, AudioCallsThroughRawSlotsReachTheRightOperations) {
  std::vector<std::string> calls;
  // Slot 0, the complete-object destructor, destroys without freeing: use our own storage.
  alignas(RecordingAudio) unsigned char storage[sizeof(RecordingAudio)];
  // Built in place on the stack, so it must be ended through slot 0; slot 1 would try to free
  // memory that never came from the heap.
  auto* plugin = new (storage) RecordingAudio(&calls);
  void* object = static_cast<AudioPlugin*>(plugin);

  EXPECT_STREQ(SlotFunction<const char* (*)(void*)>(object, 2)(object), "recording");
  SlotFunction<void (*)(void*)>(object, 3)(object);
  EXPECT_FALSE(SlotFunction<bool (*)(void*)>(object, 4)(object));
  SlotFunction<void (*)(void*)>(object, 5)(object);
  EXPECT_EQ((SlotFunction<int32_t (*)(void*, const char*, int32_t, void*)>(object, 6)(
                object, "pcm", 3, reinterpret_cast<void*>(uintptr_t{9}))),
            3);
  SlotFunction<void (*)(void*)>(object, 0)(object);

  const std::vector<std::string> expected = {"GetName", "Reserved1",   "Start",
                                             "Stop",    "Write pcm 9", "~"};
  EXPECT_EQ(calls, expected);
}

}  // namespace
