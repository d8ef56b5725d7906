// The package's module graph, checked against the built tree: every module declares only the
// loads its row of layout.txt allows, links only what it declares (and what those load), and
// includes only headers of modules it loads or uses structurally by an explicit row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "praxo_core/support/env.hpp"
#include "praxo_core/support/files.hpp"
#include "praxo_core/support/regex.hpp"
#include "tests/fakes/elf_reader.hpp"
#include "tests/fakes/temp_home.hpp"

namespace fs = std::filesystem;
namespace sup = praxo::support;

namespace {

// One module row of the layout; the folder is relative to the package, with "." for its root.
struct Row {
  std::string folder;
  std::set<std::string> loads;
};

struct Layout {
  std::map<std::string, Row> modules;
  std::map<std::string, std::string> header_owner;  // "core/models.hpp" -> "core_models"
  std::map<std::string, std::set<std::string>> structural;
};

// Splits on any whitespace, line breaks included, which lets a praxo_module call spread over
// several lines be read like a single-line one.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Layout read_layout() {
  Layout layout;
  std::istringstream in(sup::read_file(praxo::testing::source_dir() / "tests/graph/layout.txt"));
  for (std::string line; std::getline(in, line);) {
    // Drops a trailing comment. Without a '#', find gives npos and substr keeps the whole line.
    const auto w = words(line.substr(0, line.find('#')));
    if (w.empty()) continue;
    if (w[0] == "module" && w.size() >= 3) {
      // Words from the fourth on are the loads; a row of exactly three words gives an empty set. A
      // repeated module row replaces the earlier one, while structural rows add up.
      layout.modules[w[1]] = Row{w[2], std::set<std::string>(w.begin() + 3, w.end())};
    } else if (w[0] == "header" && w.size() == 3) {
      layout.header_owner[w[1]] = w[2];
    } else if (w[0] == "structural" && w.size() == 3) {
      layout.structural[w[1]].insert(w[2]);
    } else {
      // A non-fatal failure, so the remaining rows are still read and further bad ones are
      // reported in the same run.
      ADD_FAILURE() << "layout.txt: unreadable row: " << line;
    }
  }
  return layout;
}

struct Declared {
  std::string folder;
  std::set<std::string> loads;
  std::vector<std::string> sources;  // given explicitly; empty means <name>.cpp + <name>_*.cpp
};

// Every praxo_module(...) call of the package's .cmake files.
std::map<std::string, Declared> read_declarations(const fs::path& package) {
  std::map<std::string, Declared> out;
  // The argument list runs to the first closing parenthesis and may span lines, because the
  // negated class also matches line breaks.
  const sup::Regex call(R"(praxo_module\(([^)]*)\))");
  for (const auto& entry : fs::recursive_directory_iterator(package)) {
    if (entry.path().extension() != ".cmake") continue;
    const std::string text = sup::read_file(entry.path());
    for (const auto& m : call.find_all(text)) {
      const auto w = words(m.group(1));
      if (w.empty()) continue;
      Declared d;
      std::string section;
      // A keyword switches the section and the words after it go there. For "relay FOLDER core
      // LOADS log env" the folder is core and the loads are env and log. LIBS has no branch of its
      // own: it ends the previous section and its words are dropped.
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "FOLDER" || w[i] == "LOADS" || w[i] == "SOURCES" || w[i] == "LIBS") {
          section = w[i];
        } else if (section == "FOLDER") {
          d.folder = w[i];
        } else if (section == "LOADS") {
          d.loads.insert(w[i]);
        } else if (section == "SOURCES") {
          d.sources.push_back(w[i]);
        }
      }
      out[w[0]] = d;
    }
  }
  return out;
}

// The module a project header belongs to: a listed owner, the support layer, the module of
// that name in its folder, or the module whose name prefixes it ("relay_internal.hpp").
std::string header_module(const std::string& rel, const Layout& layout) {
  if (auto it = layout.header_owner.find(rel); it != layout.header_owner.end()) return it->second;
  const fs::path p(rel);
  const std::string folder = p.parent_path().string();
  if (folder == "support") return "support";
  const std::string stem = p.stem().string();
  // Holds the longest module name that prefixes the stem. With modules relay and relay_io in the
  // folder, relay_io_types goes to relay_io; an exact name match returns at once.
  std::string best;
  for (const auto& [name, row] : layout.modules) {
    if (row.folder != (folder.empty() ? "." : folder)) continue;
    if (stem == name) return name;
    if (stem.rfind(name + "_", 0) == 0 && name.size() > best.size()) best = name;
  }
  // With no owner found, the stem itself is returned, so a failure message still points at the
  // header.
  return best.empty() ? stem : best;
}

// Explicit sources replace the search for .cpp files by name, but headers are still gathered by
// name in both cases. Only the module's own folder is listed, not its subfolders.
std::vector<fs::path> module_files(const fs::path& package, const std::string& name,
                                   const Declared& d) {
  const fs::path dir = package / d.folder;
  std::vector<fs::path> out;
  for (const auto& s : d.sources) out.push_back(dir / s);
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    const std::string stem = entry.path().stem().string();
    const bool own = stem == name || stem.rfind(name + "_", 0) == 0;
    if (ext == ".hpp" && own) out.push_back(entry.path());
    if (ext == ".cpp" && own && d.sources.empty()) out.push_back(entry.path());
  }
  return out;
}

// Collects direct and indirect loads with a work list: if a loads b and b loads c, a gives b and
// c. The starting name is included only when a cycle leads back to it. A load without a
// declaration stays in the result but is not followed.
std::set<std::string> closure(const std::string& name, const std::map<std::string, Declared>& all) {
  std::set<std::string> seen;
  std::vector<std::string> todo{name};
  while (!todo.empty()) {
    // Copied rather than referenced, since pop_back destroys the element.
    const std::string m = todo.back();
    todo.pop_back();
    auto it = all.find(m);
    if (it == all.end()) continue;
    for (const auto& l : it->second.loads) {
      // Queuing only newly inserted names is what ends the loop when modules load each other.
      if (seen.insert(l).second) todo.push_back(l);
    }
  }
  return seen;
}

std::string join(const std::set<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

class ModuleGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto build = sup::env_get("PRAXO_BUILD_DIR");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests don't run on
    // empty paths, and the optional is not dereferenced when unset.
    ASSERT_TRUE(build.has_value()) << "run the tests through ctest";
    built_ = fs::path(*build) / "praxo_core";
    package_ = praxo::testing::source_dir() / "praxo_core";
    layout_ = read_layout();
    declared_ = read_declarations(package_);
  }

  // What the row allows besides its listed loads.
  std::set<std::string> allowed(const std::string& name) const {
    // Throws for a module without a row, so callers must check the layout first, as the first test
    // does.
    std::set<std::string> out = layout_.modules.at(name).loads;
    out.insert("core_models");
    if (out.count("switchboard") != 0) out.insert("log");
    return out;
  }

  fs::path built_, package_;
  Layout layout_;
  std::map<std::string, Declared> declared_;
};

TEST_F(ModuleGraph, EveryModuleIsInTheLayoutWithItsFolderAndAllowedLoads) {
  // With no declarations the loops would have nothing to check and the tests would pass without
  // proving anything.
  ASSERT_FALSE(declared_.empty());
  for (const auto& [name, d] : declared_) {
    auto row = layout_.modules.find(name);
    if (row == layout_.modules.end()) {
      ADD_FAILURE() << name << ": a module the layout does not list";
      continue;
    }
    EXPECT_EQ(d.folder, row->second.folder) << name << ": folder";
    std::set<std::string> extra;
    for (const auto& l : d.loads) {
      // The check runs one way: a load the row lists but the module doesn't declare is accepted.
      if (allowed(name).count(l) == 0) extra.insert(l);
    }
    EXPECT_TRUE(extra.empty()) << name << " loads what the layout does not list: " << join(extra);
  }
}

TEST_F(ModuleGraph, LibrariesNeedOnlyWhatTheyLoad) {
  for (const auto& [name, d] : declared_) {
    const fs::path library = built_ / d.folder / ("libpraxo_" + name + ".so");
    // Fatal, so one missing library ends this test before the later modules are checked.
    ASSERT_TRUE(fs::is_regular_file(library)) << library;
    const auto dynamic = praxo::testing::read_dynamic(library);
    // Linking is judged against the full closure, unlike the include test, which accepts direct
    // loads only.
    std::set<std::string> reach = closure(name, declared_);
    reach.insert("support");
    std::set<std::string> extra;
    for (const auto& needed : dynamic.needed) {
      const std::string prefix = "libpraxo_";
      if (needed.rfind(prefix, 0) != 0) continue;
      // Cuts the prefix and the three characters of ".so": "libpraxo_log.so" has 15 characters,
      // and 15 - 9 - 3 leaves the 3 of "log".
      const std::string dep = needed.substr(prefix.size(), needed.size() - prefix.size() - 3);
      if (reach.count(dep) == 0) extra.insert(dep);
    }
    EXPECT_TRUE(extra.empty()) << name << " links modules it does not load: " << join(extra);
    for (const auto& entry : dynamic.search_path) {
      EXPECT_THAT(entry, ::testing::StartsWith("$ORIGIN")) << name << ": absolute search path";
    }
  }
}

TEST_F(ModuleGraph, SourcesIncludeOnlyHeadersOfLoadedOrStructurallyUsedModules) {
  // The pattern contains a parenthesis followed by a quote, which would end a plain raw string,
  // hence the "re" delimiter. The captured path is relative to the package, the form the layout's
  // header rows use as keys.
  const sup::Regex include(R"re(#include\s+"praxo_core/([^"]+)")re");
  for (const auto& [name, d] : declared_) {
    if (layout_.modules.count(name) == 0) continue;  // reported by the first test
    // Starts from what the module declares, not from its layout row, so a load that is allowed but
    // undeclared does not permit the include.
    std::set<std::string> ok = d.loads;
    ok.insert({name, "support", "core_models"});
    if (ok.count("switchboard") != 0) ok.insert("log");
    if (auto s = layout_.structural.find(name); s != layout_.structural.end()) {
      ok.insert(s->second.begin(), s->second.end());
    }
    std::set<std::string> extra;
    for (const auto& file : module_files(package_, name, d)) {
      const std::string text = sup::read_file(file);  // the matches point into it
      for (const auto& m : include.find_all(text)) {
        const std::string owner = header_module(m.group(1), layout_);
        // The file name is part of the entry, so the same owner is listed once for each file that
        // includes it.
        if (ok.count(owner) == 0) extra.insert(owner + " (" + file.filename().string() + ")");
      }
    }
    EXPECT_TRUE(extra.empty()) << name << " includes headers of modules it neither loads nor "
                               << "lists as structural: " << join(extra);
  }
}

}  // namespace
