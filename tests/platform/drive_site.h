// Fixture of the platform file tests: a temporary site that is drive c: of
// the drive table for the test's lifetime.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/drives.h"
#include "support/site_dir.h"

class DriveSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(Drives().Load("c=" + site.Path(), err));
  }
  void TearDown() override {
    std::string err;
    Drives().Load("c=/", err);
  }
  // The POSIX path of a file in the site.
  std::string P(const std::string& rel) { return site.Path() + "/" + rel; }
  TempSite site;
};
