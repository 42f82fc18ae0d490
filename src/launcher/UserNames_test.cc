/*
 * Checks the nickname rule and the list edits with tables of cases; these functions work on text
 * alone, so no file or folder is needed.
 */
#include "launcher/UserNames.h"

#include <gtest/gtest.h>

namespace {

TEST(NicknameValid, LengthAndRefusedCharacters) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"ab", false},
      {"abc", true},
      {std::string(160, 'x'), true},
      {std::string(161, 'x'), false},
      {"al-ice.b", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(NicknameValid(c.name), c.valid) << c.name;
  for (char refused : std::string("'\"%()/;<>[]\\`{}|")) {
    // With one character between "ali" and "ce" the name has 6 bytes, so its length passes and the
    // refused character alone decides.
    EXPECT_FALSE(NicknameValid(std::string("ali") + refused + "ce")) << refused;
  }
  EXPECT_EQ(NicknameRuleDetail(), "characters and may not contain any of: \"%'()/;<>[]\\`{}|");
}

TEST(SavedUserNames, RememberAndForget) {
  struct Case {
    const char* list;
    const char* name;
    const char* remembered;
    const char* forgotten;
  } cases[] = {
      {"alice;bob;carol;dave;erin;fred", "carol", "carol;alice;bob;dave;erin",
       "alice;bob;dave;erin;fred"},
      {"alice;bob;carol", "bob", "bob;alice;carol", "alice;carol"},
      {"", "zoe", "zoe", ""},
      {"alice;;bob", "carl", "carl;alice", "alice"},  // an empty entry ends the old list
      {"a1;a2;a3;a4;a5;a6", "new", "new;a1;a2;a3;a4", "a1;a2;a3;a4;a5;a6"},
  };
  // Each row goes through both functions. In the first, remembering "carol" moves it to the front
  // and pushes out "fred" as the fifth other name, while forgetting it keeps all five others.
  for (const Case& c : cases) {
    EXPECT_EQ(RememberUserName(c.list, c.name), c.remembered) << c.list;
    EXPECT_EQ(ForgetUserName(c.list, c.name), c.forgotten) << c.list;
  }
}

}  // namespace
