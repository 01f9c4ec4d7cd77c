#pragma once
#include <gtest/gtest.h>

#include "net/CIPAddr.h"

// An address from text that the test expects to parse.
inline CIPAddr Parse(const char* text)
{
    long rc = -1;
    CIPAddr a(rc, text);
    EXPECT_EQ(rc, 0) << text;
    return a;
}
