// The archive id: 32 lowercase hexadecimal characters drawn fresh for every archive.
#pragma once

#include <string>

namespace vexa_file {

/// Four 32-bit words, each a random-device value xor the next output of a Mersenne Twister seeded
/// from the device, written in memory order as lowercase hexadecimal.
std::string make_archive_id_sha32();

}  // namespace vexa_file
