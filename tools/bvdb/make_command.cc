/*
 * Registers the make subcommand and carries it out. The parser fills a shared MakeOptions, the
 * returned callback hands it to MakeWorld, and the text that comes back is printed through the
 * tool's own platform. The writing goes through a second host platform, built inside MakeWorld
 * from the environment of the new world. The outcome travels by exception: std::invalid_argument
 * ends as the usage status, other standard exceptions as the problem status.
 */
#include "tools/bvdb/make_command.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>

#include "procenv/fatal.h"
#include "procenv/platform/dos_path.h"
#include "procenv/platform/platform.h"
#include "procenv/platform/posix_platform.h"
#include "procenv/progress.h"
#include "tools/bvdb/commands.h"
#include "tools/sample/sample_db.h"

namespace bv::bvdb {
namespace {

namespace fs = std::filesystem;

// The footer of the subcommand spells these paths out again, so a change here must be made there
// too.
constexpr const char* kServerDir = "C:\\SRV";
constexpr const char* kNewServerDir = "C:\\NEWSRV";
constexpr const char* kNewDataDir = "D:\\NEWDB";

// Directory 0 on D:, the others alternately on E: and D:.
std::vector<std::string> DataDirs(int count) {
  std::vector<std::string> dirs = {"D:\\DB"};
  // Odd numbers go to E: and even ones to D:, so a count of 3 gives D:\DB, E:\DB1 and D:\DB2.
  for (int i = 1; i < count; ++i) dirs.push_back(StrPrintf("%c:\\DB%d", i % 2 ? 'E' : 'D', i));
  return dirs;
}

// The folder as an absolute path; it must be new or empty, so that nothing
// of the user's is overwritten.
std::string NewFolder(const std::string& folder) {
  if (folder.empty()) throw std::invalid_argument("the folder must be named");
  std::error_code ec;
  // The path ends up in the printed exports and the cd, so it must not depend on the current
  // directory. lexically_normal works on the text alone, so the folder need not exist yet.
  fs::path p = fs::absolute(fs::path(folder), ec).lexically_normal();
  if (ec) throw std::invalid_argument("cannot resolve " + folder + ": " + ec.message());
  // Normalizing keeps a trailing slash, which would double up once a drive folder is appended; the
  // loop drops it but leaves a bare "/" alone.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // A path below a regular file does not exist either, so it passes here and fails only when the
  // world is made, as a problem and not as a usage error.
  if (fs::exists(p, ec)) {
    if (!fs::is_directory(p, ec)) throw std::invalid_argument(s + " exists and is not a folder");
    if (!fs::is_empty(p, ec)) throw std::invalid_argument(s + " is not empty");
  }
  return s;
}

// Turns a failed result into an exception that the command reports as a problem.
void MakeDosDir(Platform& platform, const std::string& dos) {
  if (!platform.MakeDirectory(dos).ok()) throw std::runtime_error("cannot make " + dos);
}

}  // namespace

std::string ShellQuote(const std::string& word) {
  // An empty word needs quotes or it would vanish from the command. The backslash is not in the
  // list, so DOS paths are quoted as well; bare, C:\SRV would reach the program as C:SRV.
  const bool safe = !word.empty() && word.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_-+=.,/:@%") == std::string::npos;
  if (safe) return word;
  std::string q = "'";
  // Nothing can be escaped within single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The counts and the folder are checked before the first write, so a refused call leaves the disk
// as it was. The checks repeat those of the parser because callers can come here directly, as the
// tests do.
std::string MakeWorld(const MakeOptions& o, const std::string& bvdbconf) {
  if (o.packs < MIN_NPACKS || o.packs > MAX_NPACKS)
    throw std::invalid_argument("--packs must be 4 to 128");
  // The default of -1 passes and goes into the recipe as it is.
  if (o.current >= o.packs) throw std::invalid_argument("--current must be below --packs");
  if (o.oldest >= o.packs) throw std::invalid_argument("--oldest must be below --packs");
  if (o.dirs < 1 || o.dirs > 8) throw std::invalid_argument("--dirs must be 1 to 8");
  // A given count wins. Otherwise the count doubles up to the maximum, 6 to 12 and 100 to 128;
  // from 128 it halves to 64, since the capped double would be the same count again.
  const int new_packs = o.new_packs != 0        ? o.new_packs
                        : o.packs == MAX_NPACKS ? MAX_NPACKS / 2
                                                : std::min(2 * o.packs, MAX_NPACKS);
  if (new_packs < MIN_NPACKS || new_packs > MAX_NPACKS)
    throw std::invalid_argument("--new-packs must be 4 to 128");
  const std::string root = NewFolder(o.folder);

  sample::SampleRecipe recipe;
  recipe.npacks = o.packs;
  recipe.current = o.current;
  recipe.oldest = o.oldest;
  recipe.data_dirs = DataDirs(o.dirs);
  // With both set to one directory, BRISVANE.INI lands beside config.np.
  recipe.server_dir = kServerDir;
  recipe.ini_dir = kServerDir;
  recipe.seed = o.seed;
  recipe.full_content = o.full;
  recipe.as_served = o.as_served;
  recipe.allocated = o.allocated;

  const sample::SampleWorld world = sample::MakeSampleWorld(root, recipe, "CDE");
  HostOptions host_options;
  // The platform gets the same variables as the printed run, so C:\SRV means the folder c/SRV of
  // the new world. The world must therefore come before the platform, and the platform before the
  // database.
  for (const auto& [name, value] : world.env) host_options.env[name] = value;
  std::unique_ptr<Platform> host = MakeHostPlatform(host_options);
  const sample::SampleDb db = sample::MakeSampleDb(*host, recipe);
  MakeDosDir(*host, kNewServerDir);
  MakeDosDir(*host, kNewDataDir);

  // Reads the variables of the new world, not those of this process.
  const auto lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = world.env.find(std::string(n));
    return it == world.env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // The shell needs a host path for its cd, such as <root>/c/SRV.
  const std::string server_host = MapDosPath(kServerDir, lookup, "").value_or(root);

  // The numbers come from the finished database, not from the options, where -1 may still stand
  // for a default.
  std::string out =
      StrPrintf("Made a sample database of %d packs (current %u, oldest %u, seed %u%s) in %s\n",
                db.npacks, db.ring.current, db.ring.oldest, db.seed,
                o.full        ? ", full content"
                : o.as_served ? ", as a server leaves it"
                              : "",
                root.c_str());
  for (const auto& [letter, dir] : world.drives)
    out += StrPrintf("  drive %c: is %s\n", letter, dir.c_str());
  out +=
      StrPrintf("  %s: config.np, BRISVANE.INI (NPDIR=%s)\n", kServerDir, db.data_dirs[0].c_str());
  for (size_t i = 0; i < db.data_dirs.size(); ++i) {
    int files = 0;
    // file_dir holds the directory index of each database file.
    for (int d : db.file_dir) files += d == static_cast<int>(i) ? 1 : 0;
    out += StrPrintf("  %s: data directory %zu, %d database files%s\n", db.data_dirs[i].c_str(), i,
                     files, i == 0 && db.data_dirs.size() > 1 ? ", data.dir" : "");
  }
  out += StrPrintf("  %s and %s: empty, for the converted database\n", kNewServerDir, kNewDataDir);

  // The variables are printed twice, as exports and in front of the command, so the last line also
  // works alone in a fresh shell.
  std::string env_words;
  out += "Environment of a run:\n";
  for (const auto& [name, value] : world.env) {
    out += "export " + name + "=" + ShellQuote(value) + "\n";
    env_words += name + "=" + ShellQuote(value) + " ";
  }
  out += StrPrintf("Convert it to %d packs:\n", new_packs);
  out += "cd " + ShellQuote(server_host) + " && " + env_words + ShellQuote(bvdbconf) + " " +
         ShellQuote(kNewServerDir) + " " + ShellQuote(kNewDataDir) + " " +
         std::to_string(new_packs) + "\n";
  return out;
}

// The parser writes into the options after this function has returned, and the callback's shared
// pointer keeps them alive, so the returned Command must be held through parsing. The platform is
// captured by reference and must outlive it too.
Command AddMakeCommand(CLI::App& app, Platform& platform, const std::string& program) {
  auto options = std::make_shared<MakeOptions>();
  CLI::App* make = app.add_subcommand(
      "make", "Make a sample database in a new folder, and print how to convert it");
  make->footer(
      "Makes drive folders c, d and e, the old server directory C:\\SRV with config.np and "
      "BRISVANE.INI, the data directories, and empty C:\\NEWSRV and D:\\NEWDB; prints the "
      "environment and the command that converts the database.\n"
      "Exit status: 0 made, 1 the folder could not be written, 2 a wrong command line or a "
      "folder that is neither new nor empty.");
  make->add_option("folder", options->folder, "New or empty folder to make the world in")
      ->required();
  // The decimal transform runs ahead of the range check, so 012 is tested as 12.
  make->add_option("--packs", options->packs, "Number of packs (4 to 128)")
      ->transform(DecimalNumber())
      ->check(CLI::Range(MIN_NPACKS, MAX_NPACKS))
      ->capture_default_str();
  // The upper bound depends on --packs, which may follow on the command line, so only the sign is
  // checked here and MakeWorld compares the two.
  make->add_option("--current", options->current, "Current (newest) pack; default the last")
      ->transform(DecimalNumber())
      ->check(CLI::NonNegativeNumber);
  make->add_option("--oldest", options->oldest,
                   "Oldest pack in use; default the one after the current")
      ->transform(DecimalNumber())
      ->check(CLI::NonNegativeNumber);
  make->add_option("--dirs", options->dirs, "Number of data directories (1 to 8)")
      ->transform(DecimalNumber())
      ->check(CLI::Range(1, 8))
      ->capture_default_str();
  make->add_option("--seed", options->seed, "Seed of the content")
      ->transform(DecimalNumber())
      ->capture_default_str();
  CLI::Option* full =
      make->add_flag("--full", options->full, "Fill every slice and text area (for benchmarks)");
  make->add_flag("--as-served", options->as_served,
                 "As a server leaves it: every slice and text area full, headline tables and "
                 "link areas mostly never written (for benchmarks)")
      ->excludes(full);
  make->add_flag("--allocated", options->allocated,
                 "Allocate the pack, link and file-set files before writing them, so that what "
                 "was never written is allocated but unwritten instead of a hole");
  make->add_option("--new-packs", options->new_packs,
                   "Pack count of the printed conversion; default twice --packs, at most 128")
      ->transform(DecimalNumber())
      ->check(CLI::Range(MIN_NPACKS, MAX_NPACKS));

  // bvdbconf is built beside bvdb; started through PATH, it is found there too.
  const fs::path started(program);
  // Made absolute because the printed command changes directory first. /opt/bv/bin/bvdb gives
  // /opt/bv/bin/bvdbconf, while a bare bvdb gives the bare name.
  const std::string bvdbconf =
      started.has_parent_path()
          ? (fs::absolute(started).parent_path() / "bvdbconf").lexically_normal().string()
          : std::string("bvdbconf");
  return {make, [options, bvdbconf, &platform]() {
            // The usage handler must stay first: std::invalid_argument is a std::exception too and
            // would otherwise end with the problem status.
            try {
              PrintOut(platform, nullptr, MakeWorld(*options, bvdbconf));
              return EXIT_OK;
            } catch (const std::invalid_argument& e) {
              std::cerr << "bvdb make: " << e.what() << "\n";
              return EXIT_USAGE;
            } catch (const std::exception& e) {
              std::cerr << "bvdb make: " << e.what() << "\n";
              return EXIT_PROBLEMS;
            }
          }};
}

}  // namespace bv::bvdb
