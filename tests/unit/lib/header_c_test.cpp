/*
 * Compares the size and offsets that C code reports with those C++ computes, so a layout that
 * differs between the languages fails here.
 */
#include <cstddef>

#include <gtest/gtest.h>

#include "sorvel.h"

extern "C" {
std::size_t sorvel_c_sizeof_out(void);
std::size_t sorvel_c_offsetof_desc_table(void);
std::size_t sorvel_c_offsetof_frame_size(void);
}

TEST(PublicHeader, CAndCppAgreeOnLayout) {
    EXPECT_EQ(sorvel_c_sizeof_out(), sizeof(sorvel_out));
    EXPECT_EQ(sorvel_c_offsetof_desc_table(), offsetof(sorvel_out, desc_table));
    EXPECT_EQ(sorvel_c_offsetof_frame_size(), offsetof(sorvel_frame, frame_size));
}
