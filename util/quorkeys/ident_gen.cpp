// The identity schemes' keys; see ident_gen.h.
#include "ident_gen.h"

#include <cstdio>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>

#include "key_objects.h"
#include "keygen_state.h"
#include "quor/globals.h"

namespace quorkeys {

using quor::ssl::bn_ptr;
using quor::ssl::pkey_ptr;

namespace {

// One check line: the equation, then "yes" when it holds, else "no".
bool confirm(const char* equation, bool holds) {
    std::fprintf(stderr, "Confirm %s: %s\n", equation, holds ? "yes" : "no");
    return holds;
}

// Big-number arithmetic on values this program made: a failure can only
// be the library running out of memory, which ends the program.
class bn_math {
  public:
    bn_math() : ctx_(BN_CTX_new()) { check(ctx_ != nullptr); }

    // BN calls return 0 on failure, so their results can be passed straight in. Callers go on to
    // use the value without testing it again.
    static void check(bool ok) {
        if (ok) return;
        std::fprintf(stderr, "Big number arithmetic fails\n%s\n", ssl_error_text().c_str());
        keygen_exit(255);
    }
    static bn_ptr make() {
        // Takes the number from OpenSSL's secure heap if one has been set up, otherwise from
        // ordinary memory.
        bn_ptr r(BN_secure_new());
        check(r != nullptr);
        return r;
    }
    static bn_ptr word(BN_ULONG w) {
        bn_ptr r = make();
        check(BN_set_word(r.get(), w));
        return r;
    }
    static bn_ptr copy(const BIGNUM* a) {
        bn_ptr r(BN_dup(a));
        check(r != nullptr);
        return r;
    }
    // A random number of that many bits (top bit as asked), not reduced.
    static bn_ptr rand_bits(int bits, int top) {
        // BN_RAND_TOP_ONE sets the highest bit, so the number has exactly that many bits;
        // BN_RAND_TOP_ANY lets it come out shorter.
        bn_ptr r = make();
        check(BN_priv_rand(r.get(), bits, top, BN_RAND_BOTTOM_ANY));
        return r;
    }
    // A random number of as many bits as m, reduced modulo m.
    bn_ptr rand_mod(const BIGNUM* m, int top = BN_RAND_TOP_ANY) {
        // For m = 11, which has 4 bits, the draw lies in 0 to 15 and 13 becomes 2.
        bn_ptr r = rand_bits(BN_num_bits(m), top);
        check(BN_nnmod(r.get(), r.get(), m, ctx_.get()));
        return r;
    }
    // Draws directly from 0 to m - 1, so no reduction is needed; 0 is possible.
    static bn_ptr below(const BIGNUM* m) {
        bn_ptr r = make();
        check(BN_priv_rand_range(r.get(), m));
        return r;
    }
    bn_ptr mod_exp(const BIGNUM* a, const BIGNUM* e, const BIGNUM* m) {
        bn_ptr r = make();
        check(BN_mod_exp(r.get(), a, e, m, ctx_.get()));
        return r;
    }
    bn_ptr mod_mul(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
        bn_ptr r = make();
        check(BN_mod_mul(r.get(), a, b, m, ctx_.get()));
        return r;
    }
    bn_ptr mod_add(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
        bn_ptr r = make();
        check(BN_mod_add(r.get(), a, b, m, ctx_.get()));
        return r;
    }
    bn_ptr mod_sub(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
        bn_ptr r = make();
        check(BN_mod_sub(r.get(), a, b, m, ctx_.get()));
        return r;
    }
    bn_ptr mul(const BIGNUM* a, const BIGNUM* b) {
        bn_ptr r = make();
        check(BN_mul(r.get(), a, b, ctx_.get()));
        return r;
    }
    bn_ptr div(const BIGNUM* a, const BIGNUM* b) {
        bn_ptr r = make();
        // The remainder is dropped. gen_mvkey divides q only by one of its own prime factors, so
        // nothing is lost there.
        check(BN_div(r.get(), nullptr, a, b, ctx_.get()));
        return r;
    }
    bn_ptr nnmod(const BIGNUM* a, const BIGNUM* m) {
        bn_ptr r = make();
        check(BN_nnmod(r.get(), a, m, ctx_.get()));
        return r;
    }
    // The inverse modulo m, null when there is none.
    bn_ptr inverse(const BIGNUM* a, const BIGNUM* m) {
        bn_ptr r = make();
        if (BN_mod_inverse(r.get(), a, m, ctx_.get()) == nullptr) {
            // Having no inverse is an expected answer, so its error entry is removed. gen_gqkey
            // then draws again, while gen_mvkey passes the null to check.
            ERR_clear_error();
            return nullptr;
        }
        return r;
    }
    bool coprime(const BIGNUM* a, const BIGNUM* b) {
        bn_ptr r = make();
        check(BN_gcd(r.get(), a, b, ctx_.get()));
        return BN_is_one(r.get());
    }
    bool is_prime(const BIGNUM* a) {
        // The result is 1 for probably prime, 0 for composite and negative for an error, which
        // must not be taken for composite.
        const int r = BN_check_prime(a, ctx_.get(), nullptr);
        check(r >= 0);
        return r == 1;
    }
    bn_ptr prime(int bits) {
        bn_ptr r = make();
        // The 0 asks for an ordinary prime, not a safe one; gen_mvkey looks for its p = 2q + 1
        // itself.
        check(BN_generate_prime_ex2(r.get(), bits, 0, nullptr, nullptr, nullptr, ctx_.get()));
        return r;
    }

  private:
    quor::ssl::bn_ctx_ptr ctx_;
};

bn_ptr slot_or_exit(const EVP_PKEY* key, const char* name) {
    bn_ptr v = key_slot(key, name);
    bn_math::check(v != nullptr);
    return v;
}

// Ends the run on a null key, so callers can write the result without a test.
pkey_ptr assembled(pkey_ptr key) {
    if (!key) {
        std::fprintf(stderr, "Assembling the key fails\n%s\n", ssl_error_text().c_str());
        keygen_exit(255);
    }
    return key;
}

void write_identity_key(FILE* out, const std::string& file_name, const EVP_PKEY* key,
                        key_form form) {
    write_private_key(out, file_name, key, keygen.cipher.get(), keygen.passwd1, form);
    if (debug > 0) print_key(key);
}

} // namespace

// Takes p, q and g from fresh DSA parameters, adds the pair b and v, and proves the pair with two
// checks before a file is opened. A failed check gives null.
pkey_ptr gen_iffkey(std::string_view link_word) {
    pkey_ptr params = dsa_paramgen_announced(keygen.modulus2, "IFF", "IFF keys");
    if (!params) return nullptr;
    bn_math m;
    const bn_ptr p = slot_or_exit(params.get(), OSSL_PKEY_PARAM_FFC_P);
    const bn_ptr q = slot_or_exit(params.get(), OSSL_PKEY_PARAM_FFC_Q);
    const bn_ptr g = slot_or_exit(params.get(), OSSL_PKEY_PARAM_FFC_G);

    // b secret, v = g^(q - b): v g^b = g^q = 1.
    const bn_ptr b = m.rand_mod(q.get());
    // Exponents of g may be reduced modulo q because g^q = 1. With p = 23, q = 11, g = 2 and b =
    // 3, v is 2^8 = 3 mod 23, and v g^b = 3 * 8 = 24 = 1.
    const bn_ptr v = m.mod_exp(g.get(), m.mod_sub(q.get(), b.get(), q.get()).get(), p.get());
    if (!confirm(
            "g^(q - b) g^b = 1 mod p",
            BN_is_one(
                m.mod_mul(v.get(), m.mod_exp(g.get(), b.get(), p.get()).get(), p.get()).get())))
        return nullptr;

    // One round of the protocol: y = k + b r, g^y v^r = g^k.
    const bn_ptr r = m.below(q.get());
    const bn_ptr k = m.below(q.get());
    // With the same numbers, r = 4 and k = 5 give y = 5 + 12 = 6 mod 11. Then g^y v^r = 18 * 12 =
    // 9 mod 23, which equals g^k = 32 = 9.
    const bn_ptr y = m.mod_add(k.get(), m.mod_mul(b.get(), r.get(), q.get()).get(), q.get());
    const bn_ptr lhs = m.mod_exp(g.get(), k.get(), p.get());
    const bn_ptr rhs = m.mod_mul(m.mod_exp(g.get(), y.get(), p.get()).get(),
                                 m.mod_exp(v.get(), r.get(), p.get()).get(), p.get());
    if (!confirm("g^k = g^(k + b r) g^(q - b) r", BN_cmp(lhs.get(), rhs.get()) == 0))
        return nullptr;

    // The secret b goes in as the fourth argument, the one iff_client_params fills with 1.
    pkey_ptr key = assembled(dsa_from_slots(p.get(), q.get(), g.get(), b.get(), v.get()));
    key_file file = fheader("IFFkey", link_word, keygen.groupname, file_access::owner_only);
    write_identity_key(file.stream(), file.name(), key.get(), key_form::all_slots);
    file.close();
    return key;
}

// Only the modulus n of the RSA key is used; its exponents and primes are dropped and the slots
// are filled with the group's own values. Both checks must hold before the file is opened.
pkey_ptr gen_gqkey(std::string_view link_word) {
    pkey_ptr rsa = rsa_keygen_announced(keygen.modulus2, "GQ", "GQ parameters");
    if (!rsa) return nullptr;
    bn_math m;
    const bn_ptr n = slot_or_exit(rsa.get(), OSSL_PKEY_PARAM_RSA_N);

    // b the group exponent, u secret, v = (u^-1)^b: u^b v = 1. A u without
    // an inverse (sharing a factor with n) is drawn again.
    const bn_ptr b = m.rand_mod(n.get());
    bn_ptr u, u_inv;
    // u and u_inv are set in the same pass, so they belong together when the loop ends. The limit
    // of 1000 draws keeps it finite, and the check below ends the run if none had an inverse.
    for (int attempt = 0; attempt < 1000 && !u_inv; ++attempt) {
        u = m.rand_mod(n.get());
        u_inv = m.inverse(u.get(), n.get());
    }
    bn_math::check(u_inv != nullptr);
    // With n = 33, b = 3 and u = 2, the inverse is 17 and v = 17^3 = 29 mod 33; u^b v = 8 * 29 =
    // 232 = 1.
    const bn_ptr v = m.mod_exp(u_inv.get(), b.get(), n.get());
    if (!confirm(
            "u^b (u^-1)^b = 1 mod n",
            BN_is_one(
                m.mod_mul(m.mod_exp(u.get(), b.get(), n.get()).get(), v.get(), n.get()).get())))
        return nullptr;

    // One round: y = k u^r, v^r y^b = k^b.
    const bn_ptr r = m.below(n.get());
    const bn_ptr k = m.below(n.get());
    // Continuing with r = 2 and k = 5: y = 5 * 4 = 20, and v^r y^b = 16 * 14 = 26 mod 33, the same
    // as k^b = 125 = 26.
    const bn_ptr y = m.mod_mul(k.get(), m.mod_exp(u.get(), r.get(), n.get()).get(), n.get());
    const bn_ptr lhs = m.mod_exp(k.get(), b.get(), n.get());
    const bn_ptr rhs = m.mod_mul(m.mod_exp(v.get(), r.get(), n.get()).get(),
                                 m.mod_exp(y.get(), b.get(), n.get()).get(), n.get());
    if (!confirm("g^k = v^r y^b mod n", BN_cmp(lhs.get(), rhs.get()) == 0)) return nullptr;

    const bn_ptr one = bn_math::word(1);
    // The private values u and v are the fourth and fifth arguments, where gq_client_params puts
    // 1. Slots without a meaning here hold 1 so that none is missing when the key is read back
    // slot by slot.
    pkey_ptr key = assembled(rsa_from_slots(n.get(), b.get(), one.get(), u.get(), v.get(),
                                            one.get(), one.get(), one.get()));
    key_file file = fheader("GQkey", link_word, keygen.groupname, file_access::owner_only);
    write_identity_key(file.stream(), file.name(), key.get(), key_form::pkcs8);
    file.close();
    return key;
}

namespace {

// n distinct primes of the given size; equal draws are drawn again.
std::vector<bn_ptr> distinct_primes(bn_math& m, int n, int bits, int& redrawn) {
    std::vector<bn_ptr> x(static_cast<std::size_t>(n) + 1); // x[1] .. x[n]
    for (int i = 1; i <= n; ++i) {
        for (;;) {
            bn_ptr candidate = m.prime(bits);
            bool repeated = false;
            // Only x[1] to x[i - 1] are filled yet; the later entries are still null and must not
            // be compared.
            for (int j = 1; j < i && !repeated; ++j)
                repeated = BN_cmp(candidate.get(), x[j].get()) == 0;
            if (!repeated) {
                x[i] = std::move(candidate);
                break;
            }
            ++redrawn;
        }
    }
    return x;
}

// Starts at index 1 because x[0] is an unused null entry.
bn_ptr product(bn_math& m, const std::vector<bn_ptr>& x) {
    bn_ptr q = bn_math::word(1);
    for (std::size_t i = 1; i < x.size(); ++i)
        q = m.mul(q.get(), x[i].get());
    return q;
}

// A random number of as many bits as q, top bit set, reduced modulo q and
// coprime to it.
bn_ptr unit_mod(bn_math& m, const BIGNUM* q) {
    for (;;) {
        bn_ptr s = m.rand_mod(q, BN_RAND_TOP_ONE);
        // Zero is refused as well, since gcd(0, q) is q. The result always has an inverse modulo
        // q, which gen_mvkey needs for b.
        if (m.coprime(s.get(), q)) return s;
    }
}

} // namespace

// Builds one group for n clients: n primes give q and p, n roots give a polynomial, and from its
// values come the authority, server and client keys. The table needs at least n + 2 entries: the
// authority at 0, the server at 1 and client j at j + 1. It is left untouched when the polynomial
// check fails.
bool gen_mvkey(std::string_view, key_table& table) {
    const int n = keygen.nkeys;
    // The n primes share the modulus size: 512 bits for 4 keys means primes of 128 bits. nkeys
    // must be at least 1 for this division.
    const int bits = keygen.modulus2 / n;
    std::fprintf(stderr, "Generating MV parameters for %d keys (%d bits)...\n", n, bits);
    bn_math m;

    int birthday = 0;
    std::vector<bn_ptr> x = distinct_primes(m, n, bits, birthday);
    std::fprintf(stderr, "Birthday keys regenerated %d\n", birthday);

    // p = 2q + 1 must be prime: replace one prime at a time, round robin.
    bn_ptr q = product(m, x);
    const bn_ptr two = bn_math::word(2);
    // Reads q by reference, so q must be recomputed before each call. Primes 3 and 5 give q = 15
    // and p = 31, which is prime; the numbers below continue with these.
    auto safe = [&] {
        bn_ptr p = m.mul(q.get(), two.get());
        bn_math::check(BN_add_word(p.get(), 1));
        return p;
    };
    bn_ptr p = safe();
    int defective = 0;
    while (!m.is_prime(p.get())) {
        // For n = 3 the replaced index runs 2, 3, 1, 2 and so on.
        const int idx = ((defective + 1) % n) + 1;
        for (;;) {
            bn_ptr candidate = m.prime(bits);
            bool repeated = false;
            // Compares with all n primes, including the one about to be replaced, so the new q
            // always differs from the one just rejected.
            for (int j = 1; j <= n && !repeated; ++j)
                repeated = BN_cmp(candidate.get(), x[j].get()) == 0;
            if (!repeated) {
                x[idx] = std::move(candidate);
                break;
            }
        }
        ++defective;
        q = product(m, x);
        p = safe();
    }
    std::fprintf(stderr, "Defective keys regenerated %d\n", defective);

    // g of order q: coprime to p - 1 and g^q = 1.
    bn_ptr pm1 = bn_math::copy(p.get());
    bn_math::check(BN_sub_word(pm1.get(), 1));
    bn_ptr g;
    for (;;) {
        bn_ptr c = bn_math::rand_bits(BN_num_bits(pm1.get()), BN_RAND_TOP_ONE);
        c = m.nnmod(c.get(), p.get());
        // In the example p - 1 = 30, and 7 passes: it is coprime to 30 and 7^15 = 1 mod 31.
        // Because g^q = 1, exponents can be kept modulo q from here on.
        if (m.coprime(c.get(), pm1.get()) &&
            BN_is_one(m.mod_exp(c.get(), q.get(), p.get()).get())) {
            g = std::move(c);
            break;
        }
    }

    std::fprintf(stderr, "Generating polynomial coefficients for %d roots (%d bits)\n", n,
                 BN_num_bits(q.get()));
    std::vector<bn_ptr> s(static_cast<std::size_t>(n) + 1); // roots s[1] .. s[n]
    for (int j = 1; j <= n; ++j)
        s[j] = unit_mod(m, q.get());
    // a[0] .. a[n]: the product of (x - s[j]) modulo q, root by root.
    std::vector<bn_ptr> a(static_cast<std::size_t>(n) + 1);
    for (auto& ai : a)
        ai = bn_math::word(1);
    // Each pass multiplies the polynomial so far by (x - s[j]); w carries the old lower
    // coefficient, since a[i] is overwritten. The leading a[j] is already 1 from the setup. Roots
    // 2 and 4 modulo 15: the first pass gives a[0] = 13, the second a[0] = 8 and a[1] = 9, which
    // is x^2 - 6x + 8.
    for (int j = 1; j <= n; ++j) {
        bn_ptr w = bn_math::word(0);
        for (int i = 0; i < j; ++i) {
            bn_ptr t =
                m.mod_sub(w.get(), m.mod_mul(a[i].get(), s[j].get(), q.get()).get(), q.get());
            w = std::move(a[i]);
            a[i] = std::move(t);
        }
    }
    // Example: g[0] = 7^8 = 10, g[1] = 7^9 = 8 and g[2] = 7 mod 31. For the root 2 the product
    // checked below is 10 * 8^2 * 7^4 = 1.
    std::vector<bn_ptr> gi(static_cast<std::size_t>(n) + 1);
    for (int i = 0; i <= n; ++i)
        gi[i] = m.mod_exp(g.get(), a[i].get(), p.get());

    // Every root makes the polynomial vanish: prod g[i]^(s[j]^i) = g^P(s[j]) = 1.
    // sj_pow[j][i] = s[j]^i mod q.
    std::vector<std::vector<bn_ptr>> sj_pow(static_cast<std::size_t>(n) + 1);
    for (int j = 1; j <= n; ++j) {
        sj_pow[j].resize(static_cast<std::size_t>(n) + 1);
        sj_pow[j][0] = bn_math::word(1);
        for (int i = 1; i <= n; ++i)
            sj_pow[j][i] = m.mod_mul(sj_pow[j][i - 1].get(), s[j].get(), q.get());
    }
    // The loop stops at the first root that fails, so the answer covers all roots only when it
    // stays true.
    bool roots_ok = true;
    for (int j = 1; j <= n && roots_ok; ++j) {
        bn_ptr prod = bn_math::word(1);
        for (int i = 0; i <= n; ++i)
            prod = m.mod_mul(prod.get(), m.mod_exp(gi[i].get(), sj_pow[j][i].get(), p.get()).get(),
                             p.get());
        roots_ok = BN_is_one(prod.get());
    }
    if (!confirm("prod(g[i]^(x[j]^i)) = 1 for all i, j", roots_ok)) return false;

    // The inner loop leaves out i = n. As each full product is 1, gbar is the inverse of g raised
    // to the sum of all s[j]^n. Example: the sum is 4 + 16 = 5 mod 15, and gbar = 7^10 = 25 mod
    // 31.
    bn_ptr gbar = bn_math::word(1);
    for (int j = 1; j <= n; ++j)
        for (int i = 0; i < n; ++i)
            gbar = m.mod_mul(gbar.get(), m.mod_exp(gi[i].get(), sj_pow[j][i].get(), p.get()).get(),
                             p.get());

    // b must have an inverse because the server's E carries b and each xbar carries b^-1; the two
    // cancel when a client raises E to xbar.
    const bn_ptr b = unit_mod(m, q.get());
    const bn_ptr bi = m.inverse(b.get(), q.get());
    bn_math::check(bi != nullptr);

    // Client j: xbar = b^-1 (sum of s[m]^n over m != j), xhat = s[j]^n (q / x[j] + 1).
    bn_ptr sum = bn_math::word(0);
    for (int j = 1; j <= n; ++j)
        sum = m.mod_add(sum.get(), sj_pow[j][n].get(), q.get());
    std::vector<bn_ptr> xbar(static_cast<std::size_t>(n) + 1),
        xhat(static_cast<std::size_t>(n) + 1);
    for (int j = 1; j <= n; ++j) {
        // Taking the client's own power out of the total saves adding up the others for each
        // client. With b = 2 and its inverse 8, client 1 gets others = 5 - 4 = 1 and xbar = 8.
        const bn_ptr others = m.mod_sub(sum.get(), sj_pow[j][n].get(), q.get());
        xbar[j] = m.mod_mul(bi.get(), others.get(), q.get());
        // The added 1 supplies the client's own power that others lacks. The q / x[j] part
        // disappears once multiplied by sx, unless j is n. Client 1: 4 * (5 + 1) = 24 = 9 mod 15.
        bn_ptr cofactor = m.div(q.get(), x[j].get());
        bn_math::check(BN_add_word(cofactor.get(), 1));
        xhat[j] = m.mod_mul(sj_pow[j][n].get(), cofactor.get(), q.get());
    }

    // Leaves x[n] out of the product, so sx times q / x[j] is a multiple of q for each client but
    // the last. The final test is therefore met by clients 1 to n - 1, not by client n. In the
    // example sx = 3, A = 1, B = 2 and E = 4.
    const bn_ptr sx = m.div(q.get(), x[n].get());
    const bn_ptr A = m.mod_exp(gbar.get(), sx.get(), p.get());
    const bn_ptr B = m.mod_exp(g.get(), sx.get(), p.get());
    const bn_ptr E = m.mod_exp(g.get(), m.mod_mul(sx.get(), b.get(), q.get()).get(), p.get());

    // Drops keys from an earlier run, so entries beyond client n do not survive.
    for (auto& entry : table)
        entry.reset();
    // All keys go into this one file, in table order: authority, server, then the clients.
    key_file file = fheader("MVta", "mvta", keygen.groupname, file_access::owner_only);
    std::fprintf(stderr, "Generating MV trusted-authority keys\n");
    table[0] = assembled(dsa_from_slots(p.get(), q.get(), g.get(), gbar.get(), b.get()));
    write_identity_key(file.stream(), file.name(), table[0].get(), key_form::all_slots);

    std::fprintf(stderr, "Generating MV server keys\n");
    table[1] = assembled(dsa_from_slots(p.get(), q.get(), A.get(), B.get(), E.get()));
    write_identity_key(file.stream(), file.name(), table[1].get(), key_form::all_slots);

    std::fprintf(stderr, "Generating %d MV client keys\n", n);
    const bn_ptr one = bn_math::word(1);
    for (int j = 1; j <= n; ++j) {
        // Clients get 1 in place of q and g; only p and their own two values are real.
        table[j + 1] =
            assembled(dsa_from_slots(p.get(), one.get(), one.get(), xbar[j].get(), xhat[j].get()));
        write_identity_key(file.stream(), file.name(), table[j + 1].get(), key_form::all_slots);
        // B^xhat E^xbar A = 1 for a client that can prove membership.
        const bn_ptr z =
            m.mod_mul(m.mod_mul(m.mod_exp(B.get(), xhat[j].get(), p.get()).get(),
                                m.mod_exp(E.get(), xbar[j].get(), p.get()).get(), p.get())
                          .get(),
                      A.get(), p.get());
        // This is just a report: the key has already been written and stays in the table.
        if (!BN_is_one(z.get())) std::fprintf(stderr, "Revoke key %d\n", j);
    }
    file.close();
    return true;
}

// Copies n, b and the unused slots and puts 1 where gen_gqkey stored u and v, so the copy carries
// neither. Returns null without a message when a slot is missing.
pkey_ptr gq_client_params(const EVP_PKEY* gqkey) {
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    bn_ptr v[6];
    for (int i = 0; i < 6; ++i)
        if (!(v[i] = key_slot(gqkey, names[i]))) return nullptr;
    const bn_ptr one = bn_math::word(1);
    return rsa_from_slots(v[0].get(), v[1].get(), v[2].get(), one.get(), one.get(), v[3].get(),
                          v[4].get(), v[5].get());
}

// Keeps p, q, g and v and puts 1 in place of b. A missing slot gives null, again without a
// message.
pkey_ptr iff_client_params(const EVP_PKEY* iffkey) {
    const bn_ptr p = key_slot(iffkey, OSSL_PKEY_PARAM_FFC_P);
    const bn_ptr q = key_slot(iffkey, OSSL_PKEY_PARAM_FFC_Q);
    const bn_ptr g = key_slot(iffkey, OSSL_PKEY_PARAM_FFC_G);
    const bn_ptr v = key_slot(iffkey, OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !q || !g || !v) return nullptr;
    const bn_ptr one = bn_math::word(1);
    return dsa_from_slots(p.get(), q.get(), g.get(), one.get(), v.get());
}

void export_key(const char* scheme, const char* what, const char* word, const EVP_PKEY* key,
                const char* password) {
    // Uses the run's file stamp and group name, so the header names the key as a file would be
    // named, although the text goes to stdout.
    const std::string name = ntpkey_file_name(word, keygen.groupname, keygen.fstamp);
    std::fprintf(stderr, "Writing %s %s %s to stdout\n", scheme, what, name.c_str());
    write_text(stdout, ntpkey_header(name, keygen.epoch));
    // RSA keys keep every slot in PKCS#8; DSA-slot keys need their own form.
    const key_form form = EVP_PKEY_is_a(key, "RSA") ? key_form::pkcs8 : key_form::all_slots;
    // A null password means no encryption: the cipher is left out together with the password.
    write_private_key(stdout, name, key, password != nullptr ? keygen.cipher.get() : nullptr,
                      password != nullptr ? password : "", form);
    // Stdout is buffered, so a write error such as a full disk may show only when it is flushed.
    if (std::fflush(stdout) != 0) {
        std::perror("Write");
        keygen_exit(255);
    }
    if (debug > 0) print_key(key);
}

} // namespace quorkeys
