/*
 * Compares the digests of the empty text and of "abc", fed in two pieces, with their known values.
 */
#include <gtest/gtest.h>

#include "tavro/base/sha256.hpp"

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(tavro::sha256::hex_digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  tavro::sha256::Hasher h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(tavro::sha256::hex(h.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
