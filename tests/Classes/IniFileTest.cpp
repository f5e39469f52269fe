/*
 * Pins down the text format, the lookup rules and the disk behaviour of TIniFile. Most tests fill
 * an ini in memory, through FromText or the Write calls, and compare ToText with an exact string,
 * so order, spelling and blank lines are checked along with the values. The disk tests each work
 * in a temporary folder and look at the file's bytes, the folder's entries or the message of the
 * raised EFileError. The tests share only constant text and two helpers, so they can run in any
 * order.
 */
#include "Classes/IniFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "Classes/Exceptions.h"
#include "TestSupport.h"

namespace quintor {
namespace {

// The message of the EFileError that iAction raises; empty (and a failure) when it raises none.
template <typename TAction>
std::string FileErrorOf(TAction&& iAction) {
  // Only EFileError is caught here; an exception of another type passes through to the test
  // framework.
  try {
    iAction();
  } catch (const EFileError& e) {
    return e.what();
  }
  // ADD_FAILURE does not stop the test. The caller goes on with an empty message, in which its
  // searches for a path or reason fail as well.
  ADD_FAILURE() << "no EFileError";
  return {};
}

std::vector<std::string> FilesIn(const std::filesystem::path& iFolder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(iFolder)) names.push_back(entry.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before they can be compared
  // with a literal list. Subfolders are listed by name but not entered.
  std::sort(names.begin(), names.end());
  return names;
}

// This is also the exact form ToText must produce: LF line ends, no space around "=", one blank
// line between sections and none after the last.
const char kWindowState[] =
    "[MainForm]\n"
    "Left=-1912\n"
    "Top=8\n"
    "Width=1280\n"
    "Height=1024\n"
    "Maximized=0\n"
    "ConnectionsWidth=320\n"
    "\n"
    "[StatusForm conn 1]\n"
    "DisplayMode=Tree\n"
    "\n"
    "[StatusParameterColumns conn 1]\n"
    "ColumnWidths=120,100,0,800\n"
    "ColumnOrder=2,0,1,3\n"
    "SortColumn=1\n"
    "SortDirection=Descending\n"
    "\n"
    "[ConnectionConfig_DHDECP]\n"
    "ActiveTab=3\n";

TEST(IniFileTest, WindowStateRoundTripsExactly) {
  TIniFile ini = TIniFile::FromText(kWindowState);
  EXPECT_EQ(ini.ToText(), kWindowState);
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"MainForm", "StatusForm conn 1", "StatusParameterColumns conn 1",
                                                      "ConnectionConfig_DHDECP"}));
  EXPECT_EQ(ini.ReadString("StatusParameterColumns conn 1", "ColumnWidths", ""), "120,100,0,800");
  // The default differs from the stored value here and in the next check, so a silent fallback
  // would show.
  EXPECT_EQ(ini.ReadInteger("MainForm", "Left", 0), -1912);
  EXPECT_FALSE(ini.ReadBool("MainForm", "Maximized", true));

  // The same file written key by key, as the windows do.
  TIniFile written;
  // Sections and keys come out in the order of their first write, so these calls must follow the
  // order of kWindowState. The boolean is stored as 0.
  written.WriteInteger("MainForm", "Left", -1912);
  written.WriteInteger("MainForm", "Top", 8);
  written.WriteInteger("MainForm", "Width", 1280);
  written.WriteInteger("MainForm", "Height", 1024);
  written.WriteBool("MainForm", "Maximized", false);
  written.WriteInteger("MainForm", "ConnectionsWidth", 320);
  written.WriteString("StatusForm conn 1", "DisplayMode", "Tree");
  written.WriteString("StatusParameterColumns conn 1", "ColumnWidths", "120,100,0,800");
  written.WriteString("StatusParameterColumns conn 1", "ColumnOrder", "2,0,1,3");
  written.WriteInteger("StatusParameterColumns conn 1", "SortColumn", 1);
  written.WriteString("StatusParameterColumns conn 1", "SortDirection", "Descending");
  written.WriteInteger("ConnectionConfig_DHDECP", "ActiveTab", 3);
  EXPECT_EQ(written.ToText(), kWindowState);
}

TEST(IniFileTest, ParsingToleratesWhatEditorsAndOtherToolsWrite) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string Expected;  // as written back
  };
  // Two rows traced: "  key  = v  " loses the space around the key but keeps " v  " as the value,
  // giving "key= v  ". In the row with [S], [T] and [s], c=3 joins the first section, while a=4 is
  // dropped because a=1 came first.
  const Case cases[] = {
      {"key splits at the first =", "[S]\na=b=c\nurl=http://h/?x=1\n", "[S]\na=b=c\nurl=http://h/?x=1\n"},
      {"CRLF", "[S]\r\na=1\r\nb=\r\n\r\n[T]\r\nc=x y\r\n", "[S]\na=1\nb=\n\n[T]\nc=x y\n"},
      {"CR CR LF and a CR inside a value", "[S]\r\r\na=1\r\r\nb=x\ry\r\n", "[S]\na=1\nb=x\ry\n"},
      {"lines before any section, blank lines, comments and lines without =",
       "orphan=1\n\n; note\n[S]\n\njunk line\n; c=3\nk=v\n", "[S]\nk=v\n"},
      {"white space around the brackets and the key; the value as written", "  [ Name ]  \t\n  key  = v  \n",
       "[ Name ]\nkey= v  \n"},
      {"a key named twice keeps its first value", "[S]\nk=first\nK=second\nz=1\n", "[S]\nk=first\nz=1\n"},
      {"a section named twice is one section", "[S]\na=1\n[T]\nb=2\n[s]\nc=3\na=4\n", "[S]\na=1\nc=3\n\n[T]\nb=2\n"},
      {"byte order mark and no final line break", "\xEF\xBB\xBF[S]\nk=v", "[S]\nk=v\n"},
      {"an empty key is no key", "[S]\n=v\n  =w\nk=\n", "[S]\nk=\n"},
      {"nothing but an empty section", "[Empty]\n", "[Empty]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TIniFile::FromText(c.Text).ToText(), c.Expected) << c.Name;
  // Written back, a split at the last "=" would look the same; the lookup tells them apart.
  TIniFile ini = TIniFile::FromText("[S]\na=b=c\n");
  // A split at the last "=" would have given the key "a=b" with the value "c".
  EXPECT_EQ(ini.SectionValues("S"), (std::vector<std::pair<std::string, std::string>>{{"a", "b=c"}}));
  EXPECT_FALSE(ini.ValueExists("S", "a=b"));
}

TEST(IniFileTest, LookupIgnoresCaseAndKeepsTheFirstSpelling) {
  TIniFile ini = TIniFile::FromText("[StatusForm Conn A]\nDisplayMode=List\n");
  EXPECT_TRUE(ini.SectionExists("statusform conn a"));
  EXPECT_TRUE(ini.ValueExists("STATUSFORM CONN A", "displaymode"));
  EXPECT_EQ(ini.ReadString("statusFORM conn a", "DISPLAYMODE", "?"), "List");
  EXPECT_FALSE(ini.SectionExists("StatusForm Conn B"));
  // "DisplayMod" is only the beginning of a stored key; a name has to match in full.
  EXPECT_FALSE(ini.ValueExists("StatusForm Conn A", "DisplayMod"));

  // Writing under another spelling replaces the value but leaves the name as first written. A new
  // key is added to the existing section, not to a second one.
  ini.WriteString("STATUSFORM CONN A", "displaymode", "Tree");
  ini.WriteString("statusform conn a", "Extra", "1");
  EXPECT_EQ(ini.ToText(), "[StatusForm Conn A]\nDisplayMode=Tree\nExtra=1\n");
  // Only ASCII letters fold: "Ä" and "ä" are different names.
  ini.WriteString("S\xC3\x84", "k", "upper");
  // The second bytes, 84 and A4, differ by hex 20, just as ASCII upper and lower case do. Folding
  // bytes outside A-Z would merge the two sections and leave two instead of three.
  ini.WriteString("s\xC3\xA4", "k", "lower");
  EXPECT_EQ(ini.Sections().size(), 3u);
}

TEST(IniFileTest, NumbersAndBooleansFallBackToTheDefault) {
  struct Case {
    const char* Value;
    int64_t Integer;    // read with the default 17
    int BoolOrDefault;  // 1 true, 0 false, -1 the default (asked with both defaults)
  };
  // The two readings are independent: "2" is an integer but no boolean, "TRUE" the reverse. "$1F"
  // is hexadecimal, 1*16+15 = 31. One above INT64_MAX gives the default rather than a clamped
  // number, and a leading space is not skipped.
  const Case cases[] = {
      {"800", 800, -1},
      {"-6", -6, -1},
      {"0", 0, 0},
      {"1", 1, 1},
      {"$1F", 31, -1},
      {"0x10", 16, -1},
      {"9223372036854775807", INT64_MAX, -1},
      {"9223372036854775808", 17, -1},
      {"12.5", 17, -1},
      {"1,5", 17, -1},
      {" 7", 17, -1},
      {"", 17, -1},
      {"TRUE", 17, 1},
      {"true", 17, 1},
      {"False", 17, 0},
      {"yes", 17, -1},
      {"2", 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TIniFile ini;
    ini.WriteString("S", "v", c.Value);
    EXPECT_EQ(ini.ReadInteger("S", "v", 17), c.Integer);
    // Asking with both defaults tells a real value from a fallback: for -1 the results are true
    // and then false, while a stored boolean gives the same answer twice.
    EXPECT_EQ(ini.ReadBool("S", "v", true), c.BoolOrDefault != 0);
    EXPECT_EQ(ini.ReadBool("S", "v", false), c.BoolOrDefault == 1);
  }
  TIniFile ini;
  EXPECT_EQ(ini.ReadInteger("S", "missing", -3), -3);
  EXPECT_EQ(ini.ReadString("S", "missing", "d"), "d");
  ini.WriteBool("S", "b", true);
  ini.WriteInteger("S", "i", INT64_MIN);
  EXPECT_EQ(ini.ToText(), "[S]\nb=1\ni=-9223372036854775808\n");
  // The lowest value has no positive counterpart in int64_t, so parsing the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(ini.ReadInteger("S", "i", 0), INT64_MIN);
}

TEST(IniFileTest, LineBreaksInWrittenTextCannotStartNewLines) {
  TIniFile ini;
  // Each CR and each LF turns into one space, so "\r\n" leaves two. Without this, "[Evil]" would
  // begin a section of its own when the text is read again. Section names and keys are treated
  // alike.
  ini.WriteString("S", "Name", "x\r\n[Evil]\nb=c");
  ini.WriteString("Conn\nA", "k\r", "v");
  EXPECT_EQ(ini.ToText(), "[S]\nName=x  [Evil] b=c\n\n[Conn A]\nk =v\n");
  TIniFile reread = TIniFile::FromText(ini.ToText());
  EXPECT_EQ(reread.Sections(), (std::vector<std::string>{"S", "Conn A"}));
  EXPECT_EQ(reread.SectionValues("S"), (std::vector<std::pair<std::string, std::string>>{{"Name", "x  [Evil] b=c"}}));
}

TEST(IniFileTest, OrderSurvivesWritesAndRemovals) {
  TIniFile ini;
  // The names are out of alphabetical order on purpose, so that a sorted container would be
  // noticed.
  ini.WriteString("Zeta", "z", "1");
  ini.WriteString("Alpha", "m", "2");
  ini.WriteString("Mid", "a", "3");
  ini.WriteString("Alpha", "c", "4");
  ini.WriteString("Alpha", "b", "5");
  ini.WriteString("Alpha", "m", "6");  // overwritten in place
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Zeta", "Alpha", "Mid"}));
  EXPECT_EQ(ini.SectionValues("alpha"),
            (std::vector<std::pair<std::string, std::string>>{{"m", "6"}, {"c", "4"}, {"b", "5"}}));

  // Removing from the middle shifts what follows; lookups must still find it.
  ini.DeleteKey("Alpha", "M");
  EXPECT_FALSE(ini.ValueExists("Alpha", "m"));
  EXPECT_EQ(ini.ReadString("Alpha", "c", ""), "4");
  EXPECT_EQ(ini.ReadString("Alpha", "b", ""), "5");
  // A stale position for "b" would change the wrong entry or add a second one; the list must still
  // hold just c and b.
  ini.WriteString("Alpha", "b", "7");
  EXPECT_EQ(ini.SectionValues("Alpha"), (std::vector<std::pair<std::string, std::string>>{{"c", "4"}, {"b", "7"}}));
  // Deleting what is not there does nothing, and the second call must not create the section
  // "Missing".
  ini.DeleteKey("Alpha", "missing");
  ini.DeleteKey("Missing", "c");

  // Erasing the first section moves all the others, so the read and the write on "Mid" check that
  // sections are still found at their new places.
  ini.EraseSection("ZETA");
  EXPECT_FALSE(ini.SectionExists("Zeta"));
  EXPECT_EQ(ini.ReadString("Mid", "a", ""), "3");
  ini.WriteString("Mid", "d", "8");
  ini.WriteString("Zeta", "z", "9");  // comes back at the end
  EXPECT_EQ(ini.ToText(), "[Alpha]\nc=4\nb=7\n\n[Mid]\na=3\nd=8\n\n[Zeta]\nz=9\n");
  ini.EraseSection("Missing");
  EXPECT_EQ(ini.Sections().size(), 3u);
}

TEST(IniFileTest, LargeExportKeepsEveryKeyInOrder) {
  // An export of a large core: tens of thousands of keys in one section.
  constexpr int kKeys = 40000;
  std::string text = "[Logic.Core]\n";
  for (int i = 1; i <= kKeys; ++i) text += "0x" + std::to_string(i) + "=Logic " + std::to_string(i * 7) + "\n";
  TIniFile ini = TIniFile::FromText(text);
  auto values = ini.SectionValues("logic.core");
  // Fatal on a mismatch, because the next check indexes into the vector.
  ASSERT_EQ(values.size(), static_cast<size_t>(kKeys));
  // Keys start at 1 and indexes at 0, so index 12344 holds key 12345, with 12345 * 7 = 86415.
  EXPECT_EQ(values[12344], (std::pair<std::string, std::string>{"0x12345", "Logic 86415"}));
  // Looks up 41 keys spread over the section, with "0X" for the stored "0x" so that case folding
  // takes part.
  for (int i = 1; i <= kKeys; i += 997)
    EXPECT_EQ(ini.ReadString("Logic.Core", "0X" + std::to_string(i), ""), "Logic " + std::to_string(i * 7));
  EXPECT_EQ(ini.ToText(), text);
}

TEST(IniFileTest, SaveAndLoadThroughTheDisk) {
  test::TTempDir dir;
  std::string file = dir.File("Quintor.ini");
  TIniFile ini;
  ini.WriteString("MainForm", "Left", "-6");
  ini.WriteString("Caption", "Text", "Sp\xC3\xA4t");  // UTF-8 as it is
  // The pair written above must be gone afterwards: a missing file returns false and also clears
  // the object.
  EXPECT_FALSE(ini.LoadFromFile(file));               // missing: empty, no error
  EXPECT_TRUE(ini.Sections().empty());

  ini = TIniFile::FromText(kWindowState);
  // The old file starts out readable by everyone, which shows that saving over it does not carry
  // its mode along.
  test::WriteFileBytes(file, "[Old]\nk=v\n");
  ::chmod(file.c_str(), 0644);
  mode_t previous = ::umask(0);  // the mode must not depend on the umask
  ini.SaveToFile(file);
  ::umask(previous);
  EXPECT_EQ(test::ReadFileBytes(file), kWindowState);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // No temporary file may stay behind beside the saved one.
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"Quintor.ini"}));

  TIniFile loaded;
  // Loading replaces the contents, so this section must not survive next to the loaded ones.
  loaded.WriteString("Stale", "k", "v");
  EXPECT_TRUE(loaded.LoadFromFile(file));
  EXPECT_EQ(loaded.ToText(), kWindowState);

  test::WriteFileBytes(file, "\xEF\xBB\xBF[S]\r\nName=Sp\xC3\xA4t\r\n");
  EXPECT_TRUE(loaded.LoadFromFile(file));
  EXPECT_EQ(loaded.ReadString("S", "Name", ""), "Sp\xC3\xA4t");
}

TEST(IniFileTest, LoadRefusesWhatIsNoTextFileAndKeepsWhatItHad) {
  test::TTempDir dir;
  std::filesystem::create_directory(dir.Path() / "folder.ini");
  struct Case {
    const char* Name;
    std::string Bytes;  // empty: the folder itself
    const char* Reason;
  };
  // The explicit length 10 is needed because a string built from a plain literal would end at the
  // NUL. In the other two texts, E4 is followed by "t" instead of a continuation byte, and C3 has
  // nothing after it.
  const Case cases[] = {
      {"nul.ini", std::string("[S]\nk=a\0b\n", 10), "NUL"},
      {"latin1.ini", "[S]\nk=Sp\xE4t\n", "UTF-8"},
      {"truncated.ini", "[S]\nk=\xC3", "UTF-8"},
      {"folder.ini", "", "regular"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string file = dir.File(c.Name);
    if (!c.Bytes.empty()) test::WriteFileBytes(file, c.Bytes);
    TIniFile ini = TIniFile::FromText("[Kept]\nk=v\n");
    std::string message = FileErrorOf([&] { ini.LoadFromFile(file); });
    EXPECT_NE(message.find(file), std::string::npos) << message;
    EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
    // A refused load leaves the object as it was, unlike a missing file, which empties it.
    EXPECT_EQ(ini.ToText(), "[Kept]\nk=v\n");
  }
}

TEST(IniFileTest, FailedSaveLeavesTheOldFile) {
  test::TTempDir dir;
  std::string file = dir.File("Quintor.ini");
  test::WriteFileBytes(file, "[Old]\nk=v\n");
  TIniFile ini;
  // Each line takes at least 19 bytes, so the text exceeds 38000 bytes and is sure to cross the
  // 4096 byte limit set below.
  for (int i = 0; i < 2000; ++i) ini.WriteString("New", "Key" + std::to_string(i), "120,100,0,800");

  // The disk fills up part-way through the write: a file size limit makes write() fail.
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, write() returns an
  // error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = limit;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, so it is lifted right after this call, before the
  // checks.
  std::string message = FileErrorOf([&] { ini.SaveToFile(file); });
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_NE(message.find("Quintor.ini"), std::string::npos) << message;
  EXPECT_EQ(test::ReadFileBytes(file), "[Old]\nk=v\n");
  // The partly written data must be cleaned up too, not just kept out of the old file.
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"Quintor.ini"}));

  // The rename fails: a folder stands where the file should go.
  std::filesystem::create_directories(dir.Path() / "busy.ini" / "inside");
  message = FileErrorOf([&] { ini.SaveToFile(dir.File("busy.ini")); });
  EXPECT_NE(message.find("busy.ini"), std::string::npos) << message;
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "busy.ini" / "inside"));
  // Sorting goes by byte value, which puts the capital "Q" before "b".
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"Quintor.ini", "busy.ini"}));

  // Saving does not create missing parent folders; the error names the full path asked for.
  message = FileErrorOf([&] { ini.SaveToFile(dir.File("no/such/folder/Quintor.ini")); });
  EXPECT_NE(message.find("no/such/folder/Quintor.ini"), std::string::npos) << message;
}

}  // namespace
}  // namespace quintor
