/*
 * Deleters that let std::unique_ptr own OpenSSL digests, digest contexts, keys and BIOs, calling
 * the matching OpenSSL free function when the pointer is reset or destroyed.
 */
#pragma once

// OpenSSL objects held by single-owner pointers that free them.

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace OstrelCore::OpenSsl
{
struct MdFree
{
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree
{
    // BIO_free returns a status, which is dropped here because a deleter has no way to report it.
    void operator()(BIO* bio) const { BIO_free(bio); }
};

using Md = std::unique_ptr<EVP_MD, MdFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
} // namespace OstrelCore::OpenSsl
