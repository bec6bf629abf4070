// A scratch home folder with a configured product, for the tests of the product folders and the
// logger. The configuration record and the home folder are restored afterwards.
#ifndef ZT_TESTS_PRODUCTFOLDERS_PRODUCTFOLDERFIXTURE_H
#define ZT_TESTS_PRODUCTFOLDERS_PRODUCTFOLDERFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "FileSystem/ztProductFolders.h"
#include "TestFolders.h"
#include "ztConfig/ztConfig.h"

namespace zttest {

class ScratchHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.Ok());
        saved = g_config;
        g_config.productFolderName = "Zentrel Orrin";
        g_config.iniFileName = "Orrin.ini";
        ztFileSystem::setUserHomeFolderForTesting(ztUtf8String(home.Path()));
    }
    void TearDown() override {
        ztFileSystem::setUserHomeFolderForTesting(ztUtf8String());
        g_config = saved;
    }

    std::string MakerFolder() const { return home / "Library/Application Support/Zentrel"; }
    std::string ProductFolder() const { return MakerFolder() + "/Zentrel Orrin"; }

    ScratchFolder home;
    ZtConfig saved;
};

}  // namespace zttest

#endif  // ZT_TESTS_PRODUCTFOLDERS_PRODUCTFOLDERFIXTURE_H
