// The application image as an independent reader of the format sees it: Debian's libappimage
// finds a type-2 image, the same payload offset as the image's own runtime reports, the entries
// a desktop and the installer rely on, and the files as they were put in.

#include <appimage/appimage.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

// An unset variable becomes an empty string, because constructing std::string from a null pointer
// is undefined.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Read during static initialisation, so the variables must be set before the process starts.
const std::string kImage = env("WM_APPIMAGE");
const std::string kTop = env("WM_SOURCE_DIR");

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the entry's bytes by their reported size, so zero bytes inside an icon survive. The
// library allocates the buffer and the caller frees it once it is copied. The marker for a failed
// read differs from the empty string read_file() gives for a missing file, so two failures cannot
// compare equal.
std::string read_entry(const std::string& entry) {
    char* buffer = nullptr;
    unsigned long size = 0;
    if (!appimage_read_file_into_buffer_following_symlinks(kImage.c_str(), entry.c_str(), &buffer,
                                                           &size)) {
        return "<unreadable>";
    }
    std::string bytes(buffer, size);
    free(buffer);
    return bytes;
}

class ImageReader : public testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so a missing image is reported once
    // and plainly.
    void SetUp() override {
        ASSERT_FALSE(kImage.empty()) << "WM_APPIMAGE names the image";
        ASSERT_TRUE(std::ifstream(kImage).good()) << kImage << " is missing";
    }
};

TEST_F(ImageReader, FindsATypeTwoImageWhereTheRuntimeSaysItsFilesystemBegins) {
    EXPECT_EQ(appimage_get_type(kImage.c_str(), false), 2);
    // Runs the image itself and takes the offset from its output. The quotes keep a path with
    // spaces as one word for the shell.
    FILE* run = popen(("'" + kImage + "' --appimage-offset").c_str(), "r");
    ASSERT_NE(run, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, run), nullptr);
    EXPECT_EQ(pclose(run), 0);
    // fgets keeps the line's newline, so one is added to the library's number before the two are
    // compared as text.
    EXPECT_EQ(std::to_string(appimage_get_payload_offset(kImage.c_str())) + "\n", line);
}

TEST_F(ImageReader, ListsWhatDesktopsAndTheInstallerRelyOn) {
    std::set<std::string> entries;
    char** list = appimage_list_files(kImage.c_str());
    ASSERT_NE(list, nullptr);
    // The list ends with a null pointer. The names are copied into the set, so it remains valid
    // after the list is freed below.
    for (char** entry = list; *entry; ++entry)
        entries.insert(*entry);
    appimage_string_list_free(list);
    // These must be present; further entries in the image do not matter.
    for (const char* expected : {
             "AppRun",
             "app.wrenmoore.Wrenmoore.desktop",
             ".DirIcon",
             "usr/bin/wrenmoore-gui",
             "usr/share/metainfo/app.wrenmoore.Wrenmoore.metainfo.xml",
             "usr/lib/wrenmoore-gui/payload/appimage-install.sh",
             "usr/lib/wrenmoore-gui/payload/wrenmoored",
             "usr/lib/wrenmoore-gui/payload/wrenmoored.service",
             "usr/lib/wrenmoore-gui/payload/wrenmoore.sysusers.conf",
             "usr/lib/wrenmoore-gui/payload/wrenmoore.tmpfiles.conf",
         }) {
        EXPECT_TRUE(entries.count(expected)) << expected;
    }
}

TEST_F(ImageReader, ReadsBackTheFilesAsTheyWerePutIn) {
    // Compared byte for byte with the source tree, so a file rewritten while packaging would fail.
    EXPECT_EQ(read_entry("app.wrenmoore.Wrenmoore.desktop"),
              read_file(kTop + "/packaging/app.wrenmoore.Wrenmoore.desktop"));
    EXPECT_EQ(read_entry("AppRun"), read_file(kTop + "/packaging/AppRun"));
    // .DirIcon is a link to the 256-pixel icon; the reader follows it.
    EXPECT_EQ(read_entry(".DirIcon"), read_file(kTop + "/icons/128x128@2x.png"));
}

}  // namespace
