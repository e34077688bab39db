// Runs a suite with the temporary directory pointed at a fresh folder, so that
// tests see only the files they made and leave nothing in the machine's /tmp.
// It is set before any test runs and never changed: servers resolve it once.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string dir = (std::filesystem::temp_directory_path() / "meshval-test-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 2;
    setenv("TMPDIR", dir.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
