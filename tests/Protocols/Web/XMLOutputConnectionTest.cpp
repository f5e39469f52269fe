#include "Protocols/Web/XMLOutputConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "TestSupport.h"

namespace quintor {
namespace {

using test::WaitFor;

TEST(XMLOutputConfigTest, VariablesOfATemplate) {
  struct Case {
    std::string Template;
    std::vector<std::string> Variables;
  };
  const Case cases[] = {
      {R"(<show title="$title"><line>$line1</line></show>)", {"line1", "title"}},
      // Names that differ only in case are one variable, named as first written.
      {R"(<a x="$Title">$title $TITLE</a>)", {"Title"}},
      {"<a>$b2 $a $B1 $10 $a</a>", {"10", "a", "B1", "b2"}},
      {"<a>$ $-x $a_b $$5 US$</a>", {"5", "a"}},
      {"<a>no variables</a>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetXMLTemplateVariables(c.Template), c.Variables) << c.Template;

  TXMLOutputConnectionConfigData config;
  config.SetConfig(
      ParsePersistentJSON(R"({"Filename":"out.xml","Template":"<show title=\"$title\"><line>$line1</line></show>"})")
          ->AsObject());
  auto list = config.GetParameterList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "line1");
  EXPECT_EQ(list[0].Caption, "line1");
  EXPECT_EQ(list[1].ID, "title");
  for (const auto& info : list) {
    EXPECT_EQ(info.ValueDefinition.ValueType, pvtString);
    EXPECT_TRUE(info.Flags.Contains(tsCanWrite));
    EXPECT_FALSE(info.Flags.Contains(tsCanRead));
  }
  EXPECT_EQ(config.GetTypeID(), "XMLOutput");
  EXPECT_EQ(config.GetTypeCategory(), "Internal");
  EXPECT_EQ(config.GetTypeDescription(), "XML File Output");
}

class XMLOutputTest : public ::testing::Test {
 protected:
  XMLOutputTest() : fCache(fBus), fRecorder(fBus), fFile(fDir.File("out.xml")) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  std::unique_ptr<TXMLOutputConnection, TConnectionDeleter> Make(const std::string& iTemplate,
                                                                 const std::string& iFilename) {
    auto config = std::make_unique<TXMLOutputConnectionConfigData>();
    config->SetConfig(ParsePersistentJSON(R"({"ID":"xml","MQTT":{"Enabled":false}})")->AsObject());
    config->Template = iTemplate;
    config->Filename = iFilename;
    auto* raw = config.get();
    fConfigs.push_back(std::move(config));
    return std::unique_ptr<TXMLOutputConnection, TConnectionDeleter>(new TXMLOutputConnection(fContext, *raw));
  }
  std::unique_ptr<TXMLOutputConnection, TConnectionDeleter> Make(const std::string& iTemplate) {
    return Make(iTemplate, fFile);
  }
  // The written file, parsed; fails the test when it is no XML document.
  void Load(pugi::xml_document& oDocument) {
    auto result = oDocument.load_file(fFile.c_str());
    ASSERT_TRUE(result) << result.description() << "\n" << test::ReadFileBytes(fFile);
  }
  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("xml", iParameter, iValue, ""));
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  test::TTempDir fDir;
  std::string fFile;
  std::vector<std::unique_ptr<TXMLOutputConnectionConfigData>> fConfigs;
};

TEST_F(XMLOutputTest, ShowTitleExample) {
  auto connection = Make(R"(<show title="$title"><line>$line1</line></show>)");
  connection->Start();
  EXPECT_EQ(connection->GetVariables(), (std::vector<std::string>{"line1", "title"}));
  EXPECT_FALSE(std::filesystem::exists(fFile));  // nothing is written before a set
  Set("title", "News");
  ASSERT_TRUE(fRecorder.WaitForState("xml", "title", "News"));
  pugi::xml_document document;
  Load(document);
  auto show = document.child("show");
  EXPECT_STREQ(show.attribute("title").value(), "News");
  ASSERT_TRUE(show.child("line"));
  EXPECT_FALSE(show.child("line").first_child());  // empty: line1 was never set
}

TEST_F(XMLOutputTest, OnlyTheDeclaredFormOfAVariableIsSet) {
  auto connection = Make(R"(<a x="$Title" y="$title">$TITLE</a>)");
  connection->Start();
  ASSERT_EQ(connection->GetVariables(), (std::vector<std::string>{"Title"}));
  Set("title", "lower");  // not a parameter of this connection
  Set("TITLE", "upper");
  Set("Other", "x");
  Set("Title", "News");
  ASSERT_TRUE(fRecorder.WaitForState("xml", "Title", "News"));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(fRecorder.States().size(), 1u);
  pugi::xml_document document;
  Load(document);
  EXPECT_STREQ(document.child("a").attribute("x").value(), "News");
  EXPECT_STREQ(document.child("a").attribute("y").value(), "$title");
  EXPECT_STREQ(document.child("a").text().get(), "$TITLE");
  EXPECT_FALSE(connection->SetVariable("title", "x"));
}

TEST_F(XMLOutputTest, ReplacementCases) {
  struct Step {
    std::string Name;
    std::string Value;
  };
  struct Case {
    std::string Name;
    std::string Template;
    std::vector<Step> Steps;
    std::string Expected;  // the root element as written, without the declaration
  };
  const Case cases[] = {
      {"two variables in one attribute",
       R"(<a v="$a-$b and $a"/>)",
       {{"a", "12.5"}, {"b", "-6.5"}},
       R"(<a v="12.5--6.5 and 12.5"/>)"},
      {"one pass, longest name first: a value holding a name stays as it is",
       R"(<r x="$ab" y="$a" z="$a$ab"/>)",
       {{"a", "$ab"}, {"ab", "AB"}},
       R"(<r x="AB" y="$ab" z="$abAB"/>)"},
      {"the same with the other order of sets",
       R"(<r x="$ab" y="$a"/>)",
       {{"ab", "$a"}, {"a", "0.1"}},
       R"(<r x="$a" y="0.1"/>)"},
      {"text beside child elements stays; comments, CDATA and the layout too",
       "<r>\n  <!-- $a -->\n  <p>Hello $a <b>$a</b></p>\n\t<c><![CDATA[$a]]></c><d>  $a  </d>\n</r>",
       {{"a", "x"}},
       "<r>\n  <!-- $a -->\n  <p>Hello $a <b>x</b></p>\n\t<c><![CDATA[x]]></c><d>  x  </d>\n</r>"},
      {"a value set back to empty", R"(<a>[$a]</a>)", {{"a", "x"}, {"a", ""}}, R"(<a>[]</a>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto connection = Make(c.Template);
    for (const auto& step : c.Steps) ASSERT_TRUE(connection->SetVariable(step.Name, step.Value));
    std::string written = test::ReadFileBytes(fFile);
    const auto root = written.find('<', written.find("?>"));
    ASSERT_NE(root, std::string::npos) << written;
    written = written.substr(root);
    while (!written.empty() && written.back() == '\n') written.pop_back();
    EXPECT_EQ(written, c.Expected);
  }
}

TEST_F(XMLOutputTest, AnyValueStaysWellFormed) {
  auto connection = Make(R"(<r a="$v"><t>$v</t><c><![CDATA[$v]]></c></r>)");
  struct Case {
    std::string Value;
    std::string Read;  // what a reader of the file gets
  };
  const Case cases[] = {
      {R"(<&"'> and ]]> too)", R"(<&"'> and ]]> too)"},
      {"line\nbreak and\ttab", "line\nbreak and\ttab"},
      {"control \x01\x1F gone", "control  gone"},
      {"latin-1 \xE9t\xE9", "latin-1 \xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(connection->SetVariable("v", c.Value));
    pugi::xml_document document;
    Load(document);
    auto root = document.child("r");
    EXPECT_EQ(std::string(root.child("t").text().get()), c.Read);
    // "]]>" cannot stay inside one CDATA section: a reader joins the sections.
    std::string cdata;
    for (auto node : root.child("c").children()) cdata += node.value();
    EXPECT_EQ(cdata, c.Read);
    // Attribute values are normalised by readers; only line breaks and tabs may change.
    if (c.Value.find_first_of("\n\t") == std::string::npos) {
      EXPECT_EQ(std::string(root.attribute("a").value()), c.Read);
    }
  }
}

TEST_F(XMLOutputTest, WholeFileAndItsDeclaration) {
  struct Case {
    std::string Template;
    std::string File;
  };
  const Case cases[] = {
      // Written in UTF-8, whatever the template's declaration said.
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>$a</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>Grüße</a>\n"},
      {"<a>$a</a>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>Grüße</a>\n"},
      {"<?xml version=\"1.0\"?><!DOCTYPE a><!-- top --><a>\n  <b>$a</b>\n</a><?done?>",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<!-- top -->\n<a>\n  <b>Grüße</b>\n</a>\n<?done?>\n"},
  };
  for (const auto& c : cases) {
    auto connection = Make(c.Template);
    ASSERT_TRUE(connection->SetVariable("a", "Grüße"));
    EXPECT_EQ(test::ReadFileBytes(fFile), c.File) << c.Template;
  }
}

TEST_F(XMLOutputTest, CreationErrors) {
  struct Case {
    std::string Filename;
    std::string Template;
    std::string Message;  // the beginning of the text (the parser adds where it stopped)
  };
  const Case cases[] = {
      {"", "<a>$x</a>", "Filename is empty"},
      {"out.xml", "<a><b></a>", "Error parsing XML template: "},
      {"", "<a>", "Error parsing XML template: "},
      {"out.xml", "", "Error parsing XML template: No document element found"},
      {"out.xml", "<!-- only a comment -->", "Error parsing XML template: No document element found"},
      {"out.xml", "just text", "Error parsing XML template: "},
      {"out.xml", "<a/><b/>", "Error parsing XML template: More than one root element"},
  };
  for (const auto& c : cases) {
    try {
      Make(c.Template, c.Filename);
      ADD_FAILURE() << c.Template << ": created";
    } catch (const EConnectionError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(c.Message, 0), 0u) << text;
    }
  }
}

TEST_F(XMLOutputTest, FailedWriteFailsTheSet) {
  const std::string missing = fDir.File("missing/out.xml");
  auto connection = Make("<a>$x</a>", missing);
  connection->Start();
  Set("x", "1");
  ASSERT_TRUE(fRecorder.WaitForLog("Error setting x: Cannot write " + missing + ": No such file or directory"));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_TRUE(fRecorder.States().empty());
  EXPECT_THROW(connection->SetVariable("x", "2"), std::system_error);
  // Nothing is left behind in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fDir.Path()), {}), 0);
}

TEST_F(XMLOutputTest, ReaderNeverSeesAPartialFile) {
  auto connection = Make(R"(<r><a>$a</a><b>$b</b></r>)");
  ASSERT_TRUE(connection->SetVariable("a", "start"));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!done.load()) {
      pugi::xml_document document;
      if (!document.load_file(fFile.c_str()) || !document.child("r").child("b")) ++broken;
      ++reads;
    }
  });
  // Large values, so each write takes long enough for a reader to meet it.
  for (int n = 0; n < 200 && broken.load() == 0; ++n)
    ASSERT_TRUE(connection->SetVariable(n % 2 ? "a" : "b", std::string(static_cast<size_t>(50000 + n * 997), 'v')));
  ASSERT_TRUE(WaitFor([&] { return reads.load() > 0; }));
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
  // Only the file itself is in the folder: no temporary file stays.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fDir.Path()), {}), 1);
}

// A relative name is one in the root folder, whatever the working directory (the service's is
// "/", where it may not write).
TEST(XMLOutputEngineTest, StartsFromAConfigurationFileAndWritesRelativeNamesInTheRootFolder) {
  test::TTempDir dir;
  test::TTempDir elsewhere;
  std::filesystem::create_directories(dir.Path() / "Log");
  std::filesystem::create_directories(dir.Path() / "out");
  struct Case {
    std::string Filename;
    std::string Written;
  };
  const Case cases[] = {
      {dir.File("onair.xml"), dir.File("onair.xml")},
      {"out/onair.xml", dir.File("out/onair.xml")},
      {"onair2.xml", dir.File("onair2.xml")},
  };
  const auto workingDirectory = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Filename);
    auto connection = NewPersistentObject();
    connection->SetString("Type", "XMLOutput")
        .SetString("ID", "xml")
        .SetBoolean("Enabled", true)
        .SetString("Filename", c.Filename)
        .SetString("Template", R"(<onair song="$song"/>)");
    auto mqtt = NewPersistentObject();
    mqtt->SetBoolean("Enabled", false);
    connection->SetObject("MQTT", mqtt);
    test::WriteFileBytes(dir.File("config.json"), R"({"Connections":[)" + connection->AsJSon() + "]}");
    TEngine engine(dir.Path().string() + "/");
    test::TBusRecorder recorder(engine.GetMessageBus());
    engine.Initialize();
    engine.StartEnabledConnections();
    engine.GetMessageBus().PublishData(NullGUID, TSetParameterValueMessage("xml", "song", "Blue & Gold", ""));
    EXPECT_TRUE(recorder.WaitForState("xml", "song", "Blue & Gold"));
    pugi::xml_document document;
    EXPECT_TRUE(document.load_file(c.Written.c_str()));
    EXPECT_STREQ(document.child("onair").attribute("song").value(), "Blue & Gold");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
    engine.Finalize();
  }
  std::filesystem::current_path(workingDirectory);
}

}  // namespace
}  // namespace quintor
