// MD5 message digest (RFC 1321), used to verify received update archives.
#pragma once

#include <cstdint>

struct MD5_CTX {
    std::uint32_t state[4];   // A, B, C, D
    std::uint32_t count[2];   // bits hashed so far, low word first
    unsigned char buffer[64]; // input not yet hashed
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
// Pads, writes the 16-byte digest and wipes the context.
void MD5Final(unsigned char digest[16], MD5_CTX* context);
