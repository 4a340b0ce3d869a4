// skyfile_help_test.cpp - the sky file's documentation comes from its table
// of keys: the comment at the head of sky.h is the text of SkyFileHelp()
// (vantrel-sim --help-sky), and every key it shows takes the value shown.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sky.h"

namespace {

// The block of sky.h's head comment from "Sky file (" up to the line before
// "Truth file", with the comment marks taken off.
std::string SkyHeaderBlock() {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind("/tests/")) + "/host/sim/sky.h";
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("// Sky file (", 0) == 0) inside = true;
    if (line.rfind("// Truth file", 0) == 0) break;
    if (!inside) continue;
    if (line.rfind("//", 0) != 0) break;
    block += line.substr(line.rfind("// ", 0) == 0 ? 3 : 2) + "\n";
  }
  // The blank comment line before "Truth file" separates the sections.
  if (block.size() >= 2 && block.compare(block.size() - 2, 2, "\n\n") == 0) block.pop_back();
  return block;
}

TEST(SkyFileHelp, IsTheCommentOfSkyH) {
  const std::string help = sky::SkyFileHelp();
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(SkyHeaderBlock(), help) << "sky.h's comment and the table of keys in sky_file.cpp differ: "
                                       "write the comment as vantrel-sim --help-sky prints it";
}

// Each "  key = value" line of the documentation parses, in a file that
// gives it what it goes with (the mount keys need a mount and its site).
TEST(SkyFileHelp, EveryKeyTakesTheValueShown) {
  std::istringstream in(sky::SkyFileHelp());
  std::string line;
  int keys = 0;
  bool mountSection = false;
  while (std::getline(in, line)) {
    if (line.rfind("A mount sky", 0) == 0) mountSection = true;
    if (line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;  // the star line
    const std::string setting = line.substr(2, line.find_first_of(' ', eq + 3) - 2);
    std::string text = setting + "\n";
    if (mountSection && setting.rfind("mount =", 0) != 0) text = "mount = 1\nsite_lat = 45\nsite_lon = 7.5\n" + text;
    if (mountSection && setting.rfind("mount =", 0) == 0) text += "site_lat = 45\nsite_lon = 7.5\n";
    if (setting.rfind("ra =", 0) == 0) text += "dec = 0\n";
    if (setting.rfind("dec =", 0) == 0) text += "ra = 0\n";
    if (setting.rfind("beta =", 0) == 0) text += "psf = moffat\n";
    sky::Config cfg;
    std::string error;
    EXPECT_TRUE(sky::ParseConfig(text, &cfg, &error)) << setting << ": " << error;
    keys++;
  }
  EXPECT_GT(keys, 0) << "no key lines in the documentation";
}

}  // namespace
