#include "fixture_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace linux_test {

std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(RAMSWEEP_LINUX_FIXTURES) + "/" + name);
    EXPECT_TRUE(in) << "missing fixture " << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string withLine(const std::string& text, const std::string& prefix, const std::string& newLine) {
    std::istringstream in(text);
    std::string result;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(prefix)) {
            if (!newLine.empty()) {
                result += newLine + "\n";
            }
            continue;
        }
        result += line + "\n";
    }
    return result;
}

std::string withoutLine(const std::string& text, const std::string& prefix) {
    return withLine(text, prefix, "");
}

FixtureTree::FixtureTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ramsweep-fixture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        root_ = pattern;
    }
    EXPECT_FALSE(root_.empty()) << "cannot create a temporary directory";
}

FixtureTree::~FixtureTree() {
    std::error_code ignored;
    if (!root_.empty()) {
        std::filesystem::remove_all(root_, ignored);
    }
}

void FixtureTree::write(const std::string& relativePath, const std::string& text) const {
    const std::filesystem::path path = std::filesystem::path(root_) / relativePath;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << text;
    EXPECT_TRUE(out) << "cannot write " << path;
}

void FixtureTree::makeDirectory(const std::string& relativePath) const {
    std::filesystem::create_directories(std::filesystem::path(root_) / relativePath);
}

}  // namespace linux_test
