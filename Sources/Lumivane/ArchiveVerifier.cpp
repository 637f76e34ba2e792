/*
 * Accepts an archive by returning and rejects it by throwing, with the cheap length comparison
 * ahead of decoding and signature work. Too short and too long get separate messages, since a
 * short archive points to a broken download.
 */
#include "ArchiveVerifier.hpp"

#include <sodium.h>

#include "UpdateConfiguration.hpp"

namespace tarnwick {

void ArchiveVerifier::verify(std::span<const std::uint8_t> archive, std::uint64_t announcedLength,
                             const std::string& signatureBase64, const std::string& publicKeyBase64) {
    if (archive.size() < announcedLength)
        throw Error("The update archive is incomplete: " + std::to_string(archive.size()) + " of " +
                    std::to_string(announcedLength) + " bytes arrived.");
    if (archive.size() > announcedLength) throw Error("The update archive is larger than the update feed announced.");
    // sodium_init() returns 1 when the library is already running, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) throw Error("The update archive cannot be checked: the signature library did not start.");
    auto signature = decodeBase64(signatureBase64);
    auto key = decodeBase64(publicKeyBase64);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) throw Error("The update public key is not valid.");
    // The decoded sizes must be checked before the call: the library takes bare pointers and reads
    // a fixed number of bytes from the key and the signature.
    if (!signature || signature->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()), archive.data(),
                                    archive.size(), reinterpret_cast<const unsigned char*>(key->data())) != 0)
        throw Error("The update archive's signature is not valid; the update was not installed.");
}

}  // namespace tarnwick
