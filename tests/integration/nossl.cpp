// SPDX-License-Identifier: MIT
// Stands in for libssl.so.3 and libcrypto.so.3 without any of their
// functions, so that Qt finds no usable OpenSSL (tst_smtpnotls).
extern "C" int liblogs_no_openssl_here()
{
    return 0;
}
