#include "Classes/PersistentStorage.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace quintor {
namespace {

std::string ErrorOf(const std::function<void()>& iCall) {
  try {
    iCall();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

IPersistentObject Parse(const std::string& iText) { return ParsePersistentJSON(iText)->AsObject(); }

TEST(PersistentStorageTest, ReadersFallBackToDefaults) {
  auto o = Parse(R"({"S":"1883","N":1883.5,"H":2.5,"B":true,"T":"true","Z":null,"A":[1],"O":{}})");
  struct Case {
    const char* name;
    int64_t integer;
    double number;
    std::string text;
    bool boolean;
  };
  // Defaults: 7, 0.25, "def", false.
  const Case cases[] = {
      {"S", 7, 0.25, "1883", false}, {"N", 1884, 1883.5, "1883.5", false}, {"H", 2, 2.5, "2.5", false},
      {"B", 7, 0.25, "def", true},   {"T", 7, 0.25, "true", false},        {"Z", 7, 0.25, "def", false},
      {"A", 7, 0.25, "def", false},  {"O", 7, 0.25, "def", false},         {"missing", 7, 0.25, "def", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(o->FindInteger(c.name, 7), c.integer) << c.name;
    EXPECT_EQ(o->FindNumber(c.name, 0.25), c.number) << c.name;
    EXPECT_EQ(o->FindString(c.name, "def"), c.text) << c.name;
    EXPECT_EQ(o->FindBoolean(c.name, false), c.boolean) << c.name;
  }
  EXPECT_EQ(o->FindInteger("H", 0), 2);  // halves to even
  EXPECT_EQ(Parse(R"({"X":3.5})")->FindInteger("X", 0), 4);
  EXPECT_EQ(Parse(R"({"X":-2.5})")->FindInteger("X", 0), -2);
}

TEST(PersistentStorageTest, SectionsAndErrors) {
  auto o = NewPersistentObject();
  auto empty = o->FindObjectOrEmpty("Section");
  EXPECT_EQ(empty->GetCount(), 0);
  EXPECT_FALSE(o->HasName("Section"));
  EXPECT_EQ(o->FindArrayOrEmpty("List")->GetCount(), 0);

  auto existing = o->CreateObject("Child");
  existing->SetNumber("Kept", 1);
  EXPECT_NE(ErrorOf([&] { o->CreateObject("Child"); }), "no error");
  EXPECT_EQ(o->FindObjectOrEmpty("Child")->FindInteger("Kept", 0), 1);
  EXPECT_EQ(ErrorOf([&] { o->GetValue("Nope"); }), "No such item: Nope");
  EXPECT_EQ(ErrorOf([&] { o->GetValue("Child")->AsArray(); }), "Interface not supported");
  o->SetString("Child", "replaced");
  EXPECT_EQ(ErrorOf([&] { o->FindOrCreateObject("Child"); }) == "no error", false);
  o->DeleteValue("Child");
  o->DeleteValue("Child");
  EXPECT_EQ(o->GetCount(), 0);

  auto array = NewPersistentArray();
  array->AddNumber(1);
  EXPECT_NE(ErrorOf([&] { array->GetItem(1); }), "no error");
}

TEST(PersistentStorageTest, CloneIsShallow) {
  auto original = Parse(R"({"Top":1,"Nested":{"Value":1}})");
  auto clone = original->Clone()->AsObject();
  clone->FindObjectOrEmpty("Nested")->SetNumber("Value", 2);
  clone->SetNumber("Top", 2);
  EXPECT_EQ(original->FindObjectOrEmpty("Nested")->FindInteger("Value", 0), 2);
  EXPECT_EQ(original->FindInteger("Top", 0), 1);
  EXPECT_TRUE(original->Clone()->Equals(original));
  EXPECT_FALSE(clone->Equals(original));
}

TEST(PersistentStorageTest, ParsesAnyValueAndIgnoresTrailingText) {
  EXPECT_EQ(ParsePersistentJSON("[1,2,3]")->AsArray()->GetCount(), 3);
  EXPECT_EQ(ParsePersistentJSON("42")->AsNumber()->GetValue(), 42);
  EXPECT_EQ(ParsePersistentJSON("{} x")->AsObject()->GetCount(), 0);
  EXPECT_EQ(ParsePersistentJSON(" \"a\" ")->AsString()->GetValue(), "a");
  EXPECT_EQ(ParsePersistentJSON("18446744073709551616")->AsNumber()->GetValue(), 18446744073709551616.0);
  for (const char* bad : {"", "{", "{\"a\":}", "x", "[1,]"})
    EXPECT_EQ(ErrorOf([&] { ParsePersistentJSON(bad); }), "Not a valid JSON object") << bad;
  // Nesting is bounded so printing and freeing never exhaust the stack.
  EXPECT_EQ(ErrorOf([&] { ParsePersistentJSON(std::string(100000, '[')); }), "Not a valid JSON object");
  EXPECT_EQ(ParsePersistentJSON(std::string(100, '[') + std::string(100, ']'))->GetType(), ptArray);
}

TEST(PersistentStorageTest, PrintsEscapedAsciiAndIndented) {
  auto o = NewPersistentObject();
  o->SetString("s", "a/b\"c\\d\b\t\n\f\r\x01 S\xC3\xBC\x64 \xF0\x9F\x8E\x9A");
  EXPECT_EQ(o->AsJSon(false, true), R"({"s":"a\/b\"c\\d\b\t\n\f\r\u0001 S\u00fcd \ud83c\udf9a"})");
  EXPECT_EQ(o->AsJSon(false, false), "{\"s\":\"a/b\\\"c\\\\d\b\t\n\f\r\x01 S\xC3\xBC\x64 \xF0\x9F\x8E\x9A\"}");

  auto tree = Parse(R"({"a":[1,{"b":null}],"e":[],"o":{},"n":1E20,"f":false})");
  EXPECT_EQ(tree->AsJSon(true, true),
            "{\r\n \"a\": [\r\n  1,\r\n  {\r\n   \"b\": null\r\n  }\r\n ],\r\n \"e\": [],\r\n \"o\": {},\r\n"
            " \"n\": 1E20,\r\n \"f\": false\r\n}");
  EXPECT_EQ(tree->AsJSon(false, true), R"({"a":[1,{"b":null}],"e":[],"o":{},"n":1E20,"f":false})");
}

// Plain stretches are copied in bulk: the characters that need escapes at either end of a
// stretch, alone, doubled, and a stretch cut by a broken UTF-8 sequence.
TEST(PersistentStorageTest, QuotesEveryStretchBoundary) {
  struct TCase {
    std::string Text, Escaped, Raw;
  };
  const std::vector<TCase> cases = {
      {"", R"("")", R"("")"},
      {"/", R"("\/")", R"("/")"},
      {"\"\"", R"("\"\"")", R"("\"\"")"},
      {"12.5/", R"("12.5\/")", R"("12.5/")"},
      {"\\-6.5", R"("\\-6.5")", R"("\\-6.5")"},
      {"x\x7Fy", "\"x\x7Fy\"", "\"x\x7Fy\""},
      {std::string("a\0b", 3), R"("a\u0000b")", R"("a\u0000b")"},
      {"Converter: corea/logic/1 (true)", R"x("Converter: corea\/logic\/1 (true)")x",
       R"x("Converter: corea/logic/1 (true)")x"},
      {"ab\xC3", R"("ab\u00c3")", "\"ab\xC3\""},  // a stray byte reads as its Latin-1 character
      {"\xC3\xBC\xC3\xBC!", R"("\u00fc\u00fc!")", "\"\xC3\xBC\xC3\xBC!\""},
  };
  for (const auto& c : cases) {
    auto value = NewPersistentString(c.Text);
    EXPECT_EQ(value->AsJSon(false, true), c.Escaped) << c.Text;
    EXPECT_EQ(value->AsJSon(false, false), c.Raw) << c.Text;
  }
}

TEST(PersistentStorageTest, NonFiniteNumbersStayValidJson) {
  // JSON has no text for them: they are written as null, and the file reads back.
  auto o = NewPersistentObject();
  o->SetNumber("inf", std::numeric_limits<double>::infinity());
  o->SetNumber("minus", -std::numeric_limits<double>::infinity());
  o->SetNumber("nan", std::numeric_limits<double>::quiet_NaN());
  o->SetNumber("gain", -6.5);
  const std::string text = o->AsJSon();
  EXPECT_EQ(text, R"({"inf":null,"minus":null,"nan":null,"gain":-6.5})");
  auto parsed = ParsePersistentJSON(text);
  ASSERT_TRUE(parsed);
  auto object = parsed->AsObject();
  for (const char* name : {"inf", "minus", "nan"}) {
    IPersistentStorage value;
    ASSERT_TRUE(object->TryGetValue(name, value)) << name;
    EXPECT_EQ(value->GetType(), ptNull) << name;
  }
  EXPECT_EQ(object->FindNumber("gain", 0), -6.5);
}

TEST(PersistentStorageTest, FileRoundTripAndEncodings) {
  test::TTempDir dir;
  auto o = NewPersistentObject();
  o->SetString("Name", "Studio S\xC3\xBC\x64 \xE2\x82\xAC");
  o->SetNumber("Port", 1883);
  o->Save(dir.File("saved.json"));
  std::string bytes = test::ReadFileBytes(dir.File("saved.json"));
  for (unsigned char c : bytes) ASSERT_LT(c, 128) << "saved files are pure ASCII";
  EXPECT_TRUE(LoadPersistentFromFile(dir.File("saved.json"))->Equals(o));

  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
  };
  const Case cases[] = {
      {"UTF-8 as written by an editor", "{\"Name\":\"Studio S\xC3\xBC\x64\"}", "Studio S\xC3\xBC\x64"},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF{\"Name\":\"S\xC3\xBC\x64\"}", "S\xC3\xBC\x64"},
      {"bytes that are not UTF-8 read one per character", "{\"Name\":\"S\xFC\x64\"}", "S\xC3\xBC\x64"},
      {"UTF-16 LE", std::string("\xFF\xFE{\0\"\0N\0\"\0:\0\"\0\xFC\0\"\0}\0", 20), "\xC3\xBC"},
  };
  for (const auto& c : cases) {
    test::WriteFileBytes(dir.File("in.json"), c.bytes);
    EXPECT_EQ(LoadPersistentFromFile(dir.File("in.json"))
                  ->AsObject()
                  ->FindString(c.what[0] == 'U' && c.what[4] == '1' ? "N" : "Name", ""),
              c.name)
        << c.what;
  }

  test::WriteFileBytes(dir.File("bad.json"), "{\"a\":");
  EXPECT_EQ(ErrorOf([&] { LoadPersistentFromFile(dir.File("bad.json")); }), "Not a valid JSON value");
  EXPECT_THROW(LoadPersistentFromFile(dir.File("missing.json")), EFileError);
  EXPECT_THROW(o->Save(dir.File("no/such/folder/x.json")), EFileError);
}

TEST(PersistentStorageTest, LargeObjectsKeepLookupsAndOrder) {
  auto o = NewPersistentObject();
  for (int i = 0; i < 100; ++i) o->SetNumber("k" + std::to_string(i), i);
  o->DeleteValue("k50");
  o->SetNumber("k10", -1);
  EXPECT_EQ(o->GetCount(), 99);
  EXPECT_FALSE(o->HasName("k50"));
  EXPECT_EQ(o->FindInteger("k99", 0), 99);
  EXPECT_EQ(o->FindInteger("k10", 0), -1);
  EXPECT_EQ(o->Members()[0].first, "k0");
  auto other = NewPersistentObject();
  other->SetNumber("k99", 5).SetNumber("new", 1);
  o->Merge(other);
  EXPECT_EQ(o->FindInteger("k99", 0), 5);
  EXPECT_EQ(o->GetCount(), 100);
}

}  // namespace
}  // namespace quintor
