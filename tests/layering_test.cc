// The folders form layers that only point down: no #include and no CMake
// link goes from a lower folder to a higher one. The order is the README's
// Layout table: its rows down to include/ are the layers, highest first;
// the rows after it (tools/, tests/, ...) stand above every layer, each
// above the one before it. A folder's test sources (*_test.cc and its test
// helpers) belong to tests/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace bv {
namespace {

namespace fs = std::filesystem;

// The arrows upwards that the layout allows for now, each with its reason:
// none.
const std::map<std::pair<std::string, std::string>, std::string> ALLOWED_UPWARDS = {};

// One use of a folder by another: where it is written, and what it names.
struct Arrow {
  std::string from, to;  // folders
  std::string where;     // file and line, or file and target
  std::string what;      // the include or the linked target
};

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Folder ranks from the README's Layout table: 0 the highest layer, larger
// lower; the rows after include/ get ranks below 0, above every layer.
std::map<std::string, int> LayerRanks(const fs::path& root) {
  std::istringstream readme(ReadText(root / "README.md"));
  std::vector<std::string> rows;
  bool in_layout = false;
  static const std::regex row(R"re(^\| `([a-z]+(?:/[a-z]+)*)/` \|)re");
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("## ")) in_layout = line == "## Layout";
    std::smatch m;
    if (in_layout && std::regex_search(line, m, row)) rows.push_back(m[1]);
  }
  std::map<std::string, int> rank;
  const auto include = std::find(rows.begin(), rows.end(), "include");
  if (include == rows.end()) return rank;
  int r = 0;
  for (auto it = rows.begin(); it <= include; ++it) rank[*it] = r++;
  r = -1;
  for (auto it = include + 1; it != rows.end(); ++it) rank[*it] = r--;
  return rank;
}

bool IsTestSource(const std::string& name) {
  return name.ends_with("_test.cc") || name.find("_test_") != std::string::npos ||
         name.find("testing") != std::string::npos;
}

// The folder of the layout that holds a path from the root: the longest
// row that is a folder on its way (a folder within a row's folder may be a
// row of its own), else its first component.
std::string OwningFolder(const std::string& path, const std::map<std::string, int>& ranks) {
  std::string best = path.substr(0, path.find('/'));
  for (const auto& [folder, rank] : ranks)
    if (path.starts_with(folder + "/") && folder.size() > best.size()) best = folder;
  return best;
}

// The folder of a source file relative to the root; tests/ for a test
// source anywhere.
std::string FolderOf(const fs::path& rel, const std::map<std::string, int>& ranks) {
  if (IsTestSource(rel.filename().string())) return "tests";
  return OwningFolder(rel.generic_string(), ranks);
}

// The folder an include names: the project's headers are included by their
// path from the root, or from include/ for the shared ones (bv/...).
std::string IncludedFolder(const std::string& header, const std::map<std::string, int>& ranks) {
  return header.starts_with("bv/") ? "include" : OwningFolder(header, ranks);
}

std::vector<fs::path> SourcesUnder(const fs::path& root, const std::map<std::string, int>& ranks) {
  std::vector<fs::path> out;
  for (const auto& [folder, rank] : ranks) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".cc" || ext == ".h")) out.push_back(e.path());
    }
  }
  // A row's folder within another's is walked under both.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Arrow> IncludeArrows(const fs::path& root, const std::map<std::string, int>& ranks) {
  std::vector<Arrow> arrows;
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const fs::path& p : SourcesUnder(root, ranks)) {
    const fs::path rel = fs::relative(p, root);
    std::istringstream text(ReadText(p));
    int n = 0;
    for (std::string line; std::getline(text, line);) {
      ++n;
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      arrows.push_back({FolderOf(rel, ranks), IncludedFolder(m[1], ranks),
                        rel.string() + ":" + std::to_string(n), "#include \"" + m[1].str() + "\""});
    }
  }
  return arrows;
}

// One CMake command: its name, its arguments, and the CMakeLists it is in.
struct Command {
  std::string name;
  std::vector<std::string> args;
};

// The commands of a CMakeLists.txt outside function bodies (whose names
// are parameters), comments removed.
std::vector<Command> CMakeCommands(const std::string& text) {
  std::string code;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    }
    if (i < text.size()) code += text[i];
  }
  std::vector<Command> out;
  static const std::regex call(R"re(([A-Za-z_][A-Za-z0-9_]*)\s*\(([^()]*(\([^()]*\)[^()]*)*)\))re");
  int in_function = 0;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator();
       ++it) {
    Command c{(*it)[1], {}};
    std::istringstream args((*it)[2].str());
    for (std::string a; args >> a;) c.args.push_back(a);
    if (c.name == "function") ++in_function;
    if (c.name == "endfunction") --in_function;
    if (in_function == 0 && c.name != "endfunction") out.push_back(std::move(c));
  }
  return out;
}

std::vector<fs::path> CMakeListsUnder(const fs::path& root,
                                      const std::map<std::string, int>& ranks) {
  std::vector<fs::path> out;
  for (const auto& [folder, rank] : ranks) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / folder))
      if (e.is_regular_file() && e.path().filename() == "CMakeLists.txt") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Arrow> LinkArrows(const fs::path& root, const std::map<std::string, int>& ranks) {
  // Where each target is made: the folder of its CMakeLists, tests/ for a
  // test program. The shared headers' target is made at the top.
  std::map<std::string, std::string> folder_of{{"bvinclude", "include"}};
  struct Link {
    std::string target, folder, where;
    std::vector<std::string> libs;
  };
  std::vector<Link> links;
  static const std::set<std::string> keywords = {"PUBLIC", "PRIVATE", "INTERFACE"};
  for (const fs::path& p : CMakeListsUnder(root, ranks)) {
    const fs::path rel = fs::relative(p, root);
    const std::string folder = OwningFolder(rel.generic_string(), ranks);
    for (const Command& c : CMakeCommands(ReadText(p))) {
      if (c.args.empty()) continue;
      const std::string& target = c.args[0];
      if (c.name == "add_library" || c.name == "add_executable") {
        folder_of[target] = folder;
      } else if (c.name == "bv_add_test") {
        folder_of[target] = "tests";
      } else if (c.name == "bv_add_library") {
        folder_of[target] = folder;
        Link link{target, folder, rel.string() + " (" + target + ")", {}};
        std::string test = target + "_test";
        for (size_t i = 1; i < c.args.size(); ++i) {
          const std::string& a = c.args[i];
          if (a == "DIR" || a == "SUPPORT" || a == "TEST") {
            if (a == "TEST" && i + 1 < c.args.size()) test = c.args[i + 1];
            ++i;  // the keyword's value is no link of the library
          } else if (!keywords.contains(a)) {
            link.libs.push_back(a);
          }
        }
        folder_of[test] = "tests";
        links.push_back(std::move(link));
      } else if (c.name == "target_link_libraries") {
        Link link{target, folder, rel.string() + " (" + target + ")", {}};
        for (size_t i = 1; i < c.args.size(); ++i)
          if (!keywords.contains(c.args[i])) link.libs.push_back(c.args[i]);
        links.push_back(std::move(link));
      }
    }
  }
  std::vector<Arrow> arrows;
  for (const Link& link : links) {
    // A target made under a name of a variable is the CMakeLists' own.
    const auto from = folder_of.find(link.target);
    const std::string from_folder = from != folder_of.end() ? from->second : link.folder;
    for (const std::string& lib : link.libs) {
      const auto to = folder_of.find(lib);
      if (to == folder_of.end()) continue;  // not a target of the project
      arrows.push_back({from_folder, to->second, link.where, "links " + lib});
    }
  }
  return arrows;
}

// Every include and link that points from a lower folder to a higher one,
// or into a folder the layout does not name.
std::vector<Arrow> UpwardArrows(const fs::path& root) {
  const std::map<std::string, int> ranks = LayerRanks(root);
  std::vector<Arrow> all = IncludeArrows(root, ranks);
  for (Arrow& a : LinkArrows(root, ranks)) all.push_back(std::move(a));
  std::vector<Arrow> up;
  for (Arrow& a : all) {
    const auto from = ranks.find(a.from), to = ranks.find(a.to);
    if (from == ranks.end() || to == ranks.end() || to->second < from->second)
      up.push_back(std::move(a));
  }
  return up;
}

std::string Describe(const std::vector<Arrow>& arrows) {
  std::string out;
  for (const Arrow& a : arrows)
    out += a.where + ": " + a.from + "/ -> " + a.to + "/ (" + a.what + ")\n";
  return out;
}

TEST(LayeringTest, NoFolderUsesOneAboveIt) {
  const fs::path root = BV_SOURCE_DIR;
  ASSERT_GE(LayerRanks(root).size(), 8u) << "no Layout table in README.md";
  std::vector<Arrow> up = UpwardArrows(root);
  std::set<std::pair<std::string, std::string>> allowed_seen;
  std::erase_if(up, [&](const Arrow& a) {
    if (!ALLOWED_UPWARDS.contains({a.from, a.to})) return false;
    allowed_seen.insert({a.from, a.to});
    return true;
  });
  EXPECT_TRUE(up.empty()) << "uses of a higher folder:\n" << Describe(up);
  // An allowed arrow that nothing draws any more is struck from the list.
  for (const auto& [arrow, why] : ALLOWED_UPWARDS)
    EXPECT_TRUE(allowed_seen.contains(arrow))
        << arrow.first << "/ -> " << arrow.second << "/ is allowed but no longer drawn: " << why;
}

// The shared headers hold what they define: records, codecs, limits and the
// run state, never a process-wide value or a routine defined in a folder
// (which could only be one above them).
TEST(LayeringTest, SharedHeadersDeclareOnlyWhatTheyDefine) {
  static const std::regex declared(
      R"re(^(extern |[A-Za-z_][\w:<>, ]*[\w>&\*] +\w+\([^)]*\)( const)?;))re");
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(BV_SOURCE_DIR) / "include")) {
    if (entry.path().extension() != ".h") continue;
    std::istringstream text(ReadText(entry.path()));
    int n = 0;
    for (std::string line; std::getline(text, line);) {
      ++n;
      EXPECT_FALSE(std::regex_search(line, declared))
          << entry.path().filename().string() << ":" << n
          << " declares what it does not define: " << line;
    }
  }
}

// The platform and the progress display are handed to what uses them: no
// routine fetches one from a process-wide slot, and none is put in place
// for others to fetch.
TEST(LayeringTest, NoPlatformIsFetchedFromAProcessWideSlot) {
  const fs::path root = BV_SOURCE_DIR;
  static const std::regex slot(
      R"re(\bHost\(\)|\b(ScopedPlatform|CurrentPlatform|ActiveProgress|ScopedProgress)\b)re");
  for (const fs::path& p : SourcesUnder(root, LayerRanks(root))) {
    if (p.filename() == "layering_test.cc") continue;
    std::istringstream text(ReadText(p));
    int n = 0;
    for (std::string line; std::getline(text, line);) {
      ++n;
      if (line.find_first_not_of(' ') != std::string::npos &&
          line.compare(line.find_first_not_of(' '), 2, "//") == 0)
        continue;
      EXPECT_FALSE(std::regex_search(line, slot))
          << fs::relative(p, root).string() << ":" << n << " reaches a process-wide slot: " << line;
    }
  }
}

// A small tree of three layers in which each kind of arrow is turned upwards
// once, and one points down.
class LayeringFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("layering." +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    Write("README.md",
          "# x\n\n## Layout\n\n| Folder | What it owns | What it may use |\n|---|---|---|\n"
          "| `high/` | a | everything below |\n| `low/` | b | `low/base/`, `include/` |\n"
          "| `low/base/` | b's base | `include/` |\n"
          "| `include/` | c | the standard library |\n| `tests/` | d | everything |\n\n"
          "## After\n\n| `low/` | not a row of the layout |\n");
    Write("include/bv/codec.h", "#pragma once\n");
    Write("high/step.cc", "#include \"low/file.h\"\n#include \"bv/codec.h\"\n");
    Write("high/CMakeLists.txt",
          "add_library(high STATIC step.cc)\n"
          "target_link_libraries(high PUBLIC low)\n");
    Write("low/file.h", "#pragma once\n#include <vector>\n");
    Write("low/file_test.cc", "#include \"high/step.h\"\n#include \"tests/support/x.h\"\n");
    Write("low/base/seam.h", "#pragma once\n#include \"bv/codec.h\"\n");
    Write("low/uses_base.cc", "#include \"low/base/seam.h\"\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(LayeringFixtureTest, DownwardArrowsAndTestSourcesPass) {
  Write("low/CMakeLists.txt",
        "# links nothing above (high)\nbv_add_library(low PUBLIC bvinclude)\n");
  EXPECT_EQ(Describe(UpwardArrows(root_)), "");
}

TEST_F(LayeringFixtureTest, EachArrowTurnedUpwardsIsFound) {
  struct Case {
    const char* label;
    const char* file;
    const char* text;
    const char* found;
  };
  const std::vector<Case> cases = {
      {"include", "low/file.cc", "#include \"low/file.h\"\n  #  include \"high/step.h\"\n",
       "low/file.cc:2: low/ -> high/ (#include \"high/step.h\")\n"},
      {"shared header", "include/bv/more.h", "#include \"low/file.h\"\n",
       "include/bv/more.h:1: include/ -> low/ (#include \"low/file.h\")\n"},
      {"test support", "low/file.cc", "#include \"tests/support/x.h\"\n",
       "low/file.cc:1: low/ -> tests/ (#include \"tests/support/x.h\")\n"},
      {"folder outside the layout", "low/file.cc", "#include \"other/x.h\"\n",
       "low/file.cc:1: low/ -> other/ (#include \"other/x.h\")\n"},
      {"folder within a folder", "low/base/seam.cc", "#include \"low/file.h\"\n",
       "low/base/seam.cc:1: low/base/ -> low/ (#include \"low/file.h\")\n"},
      {"link from a folder within a folder", "low/base/CMakeLists.txt",
       "bv_add_library(base PUBLIC bvinclude high)\n",
       "low/base/CMakeLists.txt (base): low/base/ -> high/ (links high)\n"},
      {"library link", "low/CMakeLists.txt", "bv_add_library(low DIR d PUBLIC bvinclude high)\n",
       "low/CMakeLists.txt (low): low/ -> high/ (links high)\n"},
      {"link of a target", "low/CMakeLists.txt",
       "add_library(low STATIC a.cc)\ntarget_link_libraries(low\n  PRIVATE high)\n",
       "low/CMakeLists.txt (low): low/ -> high/ (links high)\n"},
  };
  for (const Case& c : cases) {
    Write(c.file, c.text);
    EXPECT_EQ(Describe(UpwardArrows(root_)), c.found) << c.label;
    fs::remove(root_ / c.file);
  }
}

}  // namespace
}  // namespace bv
