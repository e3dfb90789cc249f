/*
 * Tests for the settings Profile and ConfigHome, checked through the files Profile writes and
 * reads. Each test runs with XDG_CONFIG_HOME pointed at a fresh temporary folder, so a Profile
 * built from a folder and a name resolves into that folder. The fixture saves and restores the
 * caller's XDG_CONFIG_HOME and deletes the folder afterwards, so no test sees another test's
 * files.
 */
#include "platform/settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;
using platform::settings::ConfigHome;
using platform::settings::Profile;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so the template must be a writable array; a null
    // result fails the assertion, which ends SetUp.
    char tmpl[] = "/tmp/settings_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The old value is copied into a string because a later setenv may overwrite the memory that
    // getenv returned.
    const char* old = getenv("XDG_CONFIG_HOME");
    hadXdg_ = old != nullptr;
    if (hadXdg_) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadXdg_)
      setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    // Removes the temporary folder with every profile file the test wrote into it.
    fs::remove_all(dir_);
  }
  // Reads the whole file into one string, so a test can compare the exact bytes that Save wrote.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  bool hadXdg_ = false;
  std::string oldXdg_;
};

}  // namespace

TEST_F(SettingsTest, FileLiesUnderXdgConfigHomeInTheCallersFolder) {
  Profile p("Velmora", "Drovana Communications System");
  // The path is the config home, then the folder, then the name with ".ini" added; blanks in the
  // name are kept.
  EXPECT_EQ(p.File(), dir_ / "Velmora" / "Drovana Communications System.ini");
}

TEST_F(SettingsTest, ConfigHomeFallsBackToHomeDotConfig) {
  const char* home = getenv("HOME");
  // HOME is copied and restored by hand, because the fixture restores only XDG_CONFIG_HOME.
  const std::string oldHome = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(ConfigHome(), fs::path("/home/someone/.config"));
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);  // not absolute: ignored
  EXPECT_EQ(ConfigHome(), fs::path("/home/someone/.config"));
  if (home)
    setenv("HOME", oldHome.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(SettingsTest, MissingFileIsEmptyAndGivesDefaults) {
  Profile p("Velmora", "Drovana Communications System");
  // A file that does not exist still loads successfully, as an empty profile.
  ASSERT_TRUE(p.Load());
  EXPECT_FALSE(p.Has("Settings", "InSysTray"));
  EXPECT_EQ(p.GetInt("Settings", "InSysTray", 1), 1);
  EXPECT_EQ(p.GetString("Settings", "Name", "x"), "x");
}

TEST_F(SettingsTest, SaveWritesKeysWithBlanksInOrderAndCreatesFolder) {
  Profile p("Velmora", "App");
  p.SetInt("Settings", "Comm Debug Messages", 0);
  p.SetInt("Settings", "Time Stamp Log", 1);
  p.SetString("Other", "Path", "a b=c");
  p.SetInt("Settings", "Comm Debug Messages", 1);  // in place, not appended
  ASSERT_TRUE(p.Save());
  // Sections are separated by one blank line, and keys appear in the order they were first set.
  // The value "a b=c" is written as it is, with nothing quoted.
  EXPECT_EQ(Read(p.File()),
            "[Settings]\nComm Debug Messages=1\nTime Stamp Log=1\n\n[Other]\nPath=a b=c\n");
  // Nothing but the target is left in the folder (the temporary is renamed).
  int files = 0;
  // Counts every entry in the folder; a leftover temporary file would make the count 2.
  for (const auto& e : fs::directory_iterator(dir_ / "Velmora")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// A settings file whose permissions were narrowed (the service's is 0640)
// keeps them when it is written again; a new file is 0644.
TEST_F(SettingsTest, SaveKeepsTheExistingFilesPermissions) {
  struct Case {
    bool exists;
    mode_t before, after;
  } cases[] = {{false, 0, 0644}, {true, 0640, 0640}, {true, 0600, 0600}, {true, 0644, 0644}};
  for (const Case& c : cases) {
    const fs::path file = dir_ / "mode.ini";
    // Starts each case without the file; removing a path that does not exist is not an error.
    fs::remove(file);
    if (c.exists) {
      std::ofstream(file) << "[Settings]\nA=0\n";
      ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    }
    // This Profile is built straight from a path, so ConfigHome plays no part.
    Profile p(file);
    p.SetInt("Settings", "A", 1);
    ASSERT_TRUE(p.Save());
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The 07777 mask drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 07777, c.after) << "file there before: " << c.exists << ", mode " << std::oct << c.before;
    EXPECT_EQ(Read(file), "[Settings]\nA=1\n");
  }
}

TEST_F(SettingsTest, LoadReadsBackWhatWasSavedIgnoringCaseAndBlanks) {
  fs::create_directories(dir_ / "Startell");
  // The input mixes a comment line, a lower-case section name, CRLF endings, blanks around a key
  // and its value, a line with no '=', a value that is not a number, an out-of-range number and an
  // empty section.
  std::ofstream(dir_ / "Startell" / "Startell.ini")
      << "; comment\n[settings]\r\n  MainLeft = 120 \r\nMainTop=-5\nbroken line\n"
         "MainWidth=12x\nMainHeight=99999999999\n[Empty]\n";
  Profile p("Startell", "Startell");
  ASSERT_TRUE(p.Load());
  EXPECT_EQ(p.GetInt("Settings", "mainleft", 0), 120);
  EXPECT_EQ(p.GetInt("SETTINGS", "MainTop", 0), -5);
  // Values that are not integers of int range give the default.
  EXPECT_EQ(p.GetInt("Settings", "MainWidth", 7), 7);
  // 99999999999 is beyond the int maximum of 2147483647, so the default is returned.
  EXPECT_EQ(p.GetInt("Settings", "MainHeight", 7), 7);
  // Unknown keys survive a save.
  p.SetInt("Settings", "MainLeft", 3);
  ASSERT_TRUE(p.Save());
  Profile q("Startell", "Startell");
  ASSERT_TRUE(q.Load());
  EXPECT_EQ(q.GetInt("Settings", "MainLeft", 0), 3);
  // MainWidth was never set through the API, yet its raw text "12x" comes back after the save.
  EXPECT_EQ(q.GetString("Settings", "MainWidth", ""), "12x");
}

TEST_F(SettingsTest, ByteOrderMarkDoesNotHideTheFirstSectionNorLoseItsKeysOnSave) {
  // The first three bytes are the UTF-8 byte order mark. The expected output shows that it is
  // dropped and that CRLF becomes LF.
  std::ofstream(dir_ / "x.ini") << "\xEF\xBB\xBF[Settings]\r\nInSysTray=0\r\nRecent=site1\r\n";
  Profile p(dir_ / "x.ini");
  ASSERT_TRUE(p.Load());
  EXPECT_EQ(p.GetInt("Settings", "InSysTray", 1), 0);
  p.SetInt("Settings", "Log to disk", 0);
  ASSERT_TRUE(p.Save());
  EXPECT_EQ(Read(dir_ / "x.ini"), "[Settings]\nInSysTray=0\nRecent=site1\nLog to disk=0\n");
}

TEST_F(SettingsTest, NamesCannotBreakTheFileLayout) {
  Profile p(dir_ / "x.ini");
  // The expected read-back shows that ']' is removed from the section name, and '=' and the
  // newline are removed from the key and the value.
  p.SetString("Sec]tion", "Key=With\nBreak", "va\nlue");
  ASSERT_TRUE(p.Save());
  Profile q(dir_ / "x.ini");
  ASSERT_TRUE(q.Load());
  EXPECT_EQ(q.GetString("Section", "KeyWithBreak", ""), "value");
}

TEST_F(SettingsTest, FailedSaveLeavesTheOldFile) {
  Profile p(dir_ / "x.ini");
  p.SetInt("Settings", "A", 1);
  ASSERT_TRUE(p.Save());
  // Nothing is written that the next load would refuse as too large.
  Profile big(dir_ / "x.ini");
  // A value of kMaxFileBytes bytes, together with its section and key, is larger than the bound,
  // so Save refuses to write it.
  big.SetString("Settings", "Big", std::string(Profile::kMaxFileBytes, 'b'));
  EXPECT_FALSE(big.Save());
  // A directory in the way of the folder makes the save fail.
  Profile blocked(dir_ / "x.ini" / "inner.ini");
  blocked.SetInt("Settings", "A", 2);
  EXPECT_FALSE(blocked.Save());
  // Neither failed save touched the content written by the first save.
  EXPECT_EQ(Read(dir_ / "x.ini"), "[Settings]\nA=1\n");
}

// Whatever stands in place of the settings file, Load() returns at once with
// an empty profile and says why, and Save() leaves the thing as it is.
TEST_F(SettingsTest, ASettingsFileThatIsNotARegularFileOfBoundedSizeIsNeitherReadNorReplaced) {
  const fs::path dir = dir_ / "Velmora";
  fs::create_directories(dir);
  const fs::path file = dir / "App.ini";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;
  } cases[] = {
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "not a regular file"},
      {"directory", [&] { fs::create_directory(file); }, "not a regular file"},
      {"one byte over the bound",
       [&] {
         // The header is 23 bytes, so 23 bytes plus kMaxFileBytes − 23 semicolons plus the newline
         // gives kMaxFileBytes + 1.
         std::ofstream(file) << "[Settings]\nInSysTray=0\n"
                             << std::string(Profile::kMaxFileBytes - 23, ';') << "\n";
       },
       "larger than 262144 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the previous case made, including a directory.
    fs::remove_all(file);
    c.make();
    // symlink_status records the type of the link itself, not the type of /dev/zero.
    const auto type = fs::symlink_status(file).type();
    Profile p("Velmora", "App");
    EXPECT_FALSE(p.Load());
    EXPECT_EQ(p.LoadError(), c.error);
    EXPECT_EQ(p.GetInt("Settings", "InSysTray", 1), 1);
    p.SetInt("Settings", "InSysTray", 0);
    EXPECT_FALSE(p.Save());
    // The failed Save left the entry in place with the same type.
    EXPECT_EQ(fs::symlink_status(file).type(), type);
  }
  // Once a regular file is back, it is read and written again.
  fs::remove_all(file);
  std::ofstream(file) << "[Settings]\nInSysTray=0\n";
  Profile p("Velmora", "App");
  ASSERT_TRUE(p.Load());
  // A successful load leaves LoadError empty.
  EXPECT_EQ(p.LoadError(), "");
  EXPECT_EQ(p.GetInt("Settings", "InSysTray", 1), 0);
  EXPECT_TRUE(p.Save());
}

// Many sections and many keys, repeated in other letter cases: each name is
// one section or key, the last value wins, and the order of first
// appearance is kept on save.
TEST_F(SettingsTest, ManySectionsAndKeysKeepOneEntryPerNameInFirstOrder) {
  std::string text;
  constexpr int kSections = 4000;
  for (int i = 0; i < kSections; ++i) text += "[S" + std::to_string(i) + "]\nK=" + std::to_string(i) + "\n";
  // Repeats every section in lower case with new values; these override the earlier ones, so S0/K
  // reads "x0".
  for (int i = 0; i < kSections; ++i) text += "[s" + std::to_string(i) + "]\nk=x" + std::to_string(i) + "\n";
  text += "[Settings]\n";
  for (int i = 0; i < 3000; ++i) text += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  text += "KEY7=seven\n";
  // Keeps the generated text within the bound, so Load does not refuse it as too large.
  ASSERT_LE(text.size(), Profile::kMaxFileBytes);
  std::ofstream(dir_ / "x.ini") << text;
  Profile p(dir_ / "x.ini");
  ASSERT_TRUE(p.Load());
  EXPECT_EQ(p.GetString("S0", "K", ""), "x0");
  EXPECT_EQ(p.GetString("s3999", "k", ""), "x3999");
  EXPECT_EQ(p.GetString("SETTINGS", "key7", ""), "seven");
  EXPECT_EQ(p.GetInt("Settings", "Key2999", 0), 2999);
  // Removal matches the key regardless of case.
  p.Remove("Settings", "KEY5");
  EXPECT_FALSE(p.Has("Settings", "Key5"));
  EXPECT_EQ(p.GetInt("Settings", "Key6", 0), 6);  // the index survives the removal
  ASSERT_TRUE(p.Save());
  const std::string saved = Read(dir_ / "x.ini");
  // rfind with position 0 checks that the saved text begins with this prefix.
  EXPECT_EQ(saved.rfind("[S0]\nK=x0\n\n[S1]\nK=x1\n", 0), 0u);
  // Key5 is gone, and KEY7's value is saved under the first spelling, Key7.
  EXPECT_NE(saved.find("[Settings]\nKey0=0\nKey1=1\nKey2=2\nKey3=3\nKey4=4\nKey6=6\nKey7=seven\n"),
            std::string::npos);
  // The lower-case duplicates never become sections of their own.
  EXPECT_EQ(saved.find("[s0]"), std::string::npos);
}
