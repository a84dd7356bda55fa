/*
 * Parses and writes OpenSSH key material: public-key blobs including certificates, signature
 * blobs, authorized-keys lines, PEM armour and unencrypted openssh-key-v1 private keys. Public
 * keys go through parseKey, which reads the type name and hands plain types to readKeyFields and
 * certificate types to parseCert. parseCert calls back into parseKey for the authority key, with
 * certificates refused there. Authorized-keys lines and private-key files are decoded from base64
 * or PEM first, and the resulting blob goes to the same parser. Malformed input yields kInvalid
 * errors, while an unknown key or PEM type yields kUnsupported, which ParseOpenSSHPrivateKey
 * relies on to tolerate public halves it cannot parse.
 */
#include "ssh/keys.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/strings.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/wire.hpp"

namespace vover::ssh {
namespace {

using base::Errorf;
using base::ErrorKind;

// Malformed-input errors are built here with kInvalid, so callers can tell them from the
// kUnsupported errors raised for unknown types.
base::Error invalid(std::string text) {
  return base::Error::New(std::move(text), ErrorKind::kInvalid);
}

// Matches the three ECDSA type names exactly and reports the curve suffix; for example
// "ecdsa-sha2-nistp384" gives "nistp384", which readKeyFields then requires the blob's own curve
// string to equal.
bool isEcdsaType(std::string_view t, std::string* curve) {
  for (const char* c : {"nistp256", "nistp384", "nistp521"}) {
    if (t == std::string("ecdsa-sha2-") + c) {
      *curve = c;
      return true;
    }
  }
  return false;
}

// Reads the fields of a plain key of `type` into `k`.
bool readKeyFields(Reader& r, const std::string& type, PublicKey* k) {
  if (type == kKeyEd25519) {
    std::string_view pk;
    // The length check is the only test applied to an Ed25519 key here.
    if (!r.String(&pk) || pk.size() != 32) return false;
    k->ed25519.assign(pk);
    return true;
  }
  if (type == kKeyRSA) {
    std::string_view e, n;
    // An empty magnitude for either number is refused, so a zero exponent or modulus never yields
    // a key.
    if (!r.MpintUnsigned(&e) || !r.MpintUnsigned(&n) || e.empty() || n.empty()) return false;
    k->rsaE.assign(e);
    k->rsaN.assign(n);
    return true;
  }
  std::string curve;
  if (isEcdsaType(type, &curve)) {
    std::string_view c, q;
    // The curve named inside the blob must repeat the one in the type, so "ecdsa-sha2-nistp256"
    // carrying "nistp384" fails; the point only has to be non-empty.
    if (!r.String(&c) || c != curve || !r.String(&q) || q.empty()) return false;
    k->ecdsaCurve.assign(c);
    k->ecdsaPoint.assign(q);
    return true;
  }
  return false;
}

// Inverse of readKeyFields for a key that already passed it. Any type other than Ed25519 and RSA
// is written as ECDSA, so only known plain types may be given.
void writeKeyFields(Writer& w, const PublicKey& k) {
  if (k.type == kKeyEd25519) {
    w.String(k.ed25519);
  } else if (k.type == kKeyRSA) {
    w.MpintUnsigned(k.rsaE).MpintUnsigned(k.rsaN);
  } else {
    w.String(k.ecdsaCurve).String(k.ecdsaPoint);
  }
}

bool knownPlainType(const std::string& t) {
  std::string curve;
  return t == kKeyEd25519 || t == kKeyRSA || isEcdsaType(t, &curve);
}

// Critical options and extensions: (name, data) pairs in strictly increasing lexical order,
// whose data, when present, is itself one SSH string holding the value.
bool parseOptions(std::string_view packed, std::vector<std::pair<std::string, std::string>>* out) {
  Reader r(packed);
  while (!r.Empty()) {
    std::string_view name, data;
    if (!r.String(&name) || !r.String(&data) || name.empty()) return false;
    // Comparing with the previous name enforces the strict order: a repeated name, or one sorting
    // before its predecessor, rejects the whole list.
    if (!out->empty() && name <= out->back().first) return false;
    std::string value;
    // Empty data marks a flag, stored with value ""; otherwise the data must hold exactly one SSH
    // string and nothing after it.
    if (!data.empty()) {
      Reader inner(data);
      std::string_view v;
      if (!inner.String(&v) || !inner.Empty()) return false;
      value.assign(v);
    }
    out->emplace_back(std::string(name), std::move(value));
  }
  return true;
}

// Declared ahead because parseCert and parseKey call each other.
base::Result<PublicKey> parseKey(std::string_view wire, bool allowCert);

// `r` must be reading `wire` from its start and have consumed only the type string, because
// r.Pos() is later used as a length into `wire`.
base::Result<PublicKey> parseCert(std::string_view wire, Reader& r, const std::string& type) {
  auto cert = std::make_shared<Certificate>();
  std::string base = CertifiedKeyType(type);
  if (!r.String(&cert->nonce)) return invalid("ssh: malformed certificate");
  cert->key.type = base;
  if (!readKeyFields(r, base, &cert->key)) return invalid("ssh: malformed certificate key");
  // The certified key's wire is rebuilt as a plain blob (base type name plus fields), so it
  // compares equal to the same key presented without a certificate.
  Writer kw(&cert->key.wire);
  kw.String(base);
  writeKeyFields(kw, cert->key);
  std::string_view principals, crit, exts, sigKey, sig;
  if (!r.U64(&cert->serial) || !r.U32(&cert->certType) || !r.String(&cert->keyId) ||
      !r.String(&principals) || !r.U64(&cert->validAfter) || !r.U64(&cert->validBefore) ||
      !r.String(&crit) || !r.String(&exts) || !r.String(&cert->reserved) || !r.String(&sigKey))
    return invalid("ssh: malformed certificate");
  // Everything before the signature string is what the authority signed, so the offset is taken
  // here, before the signature is read.
  size_t signedLen = r.Pos();
  if (!r.String(&sig) || !r.Empty()) return invalid("ssh: malformed certificate");
  Reader pr(principals);
  // The principals field is itself a run of SSH strings; an empty field gives an empty list.
  while (!pr.Empty()) {
    std::string p;
    if (!pr.String(&p)) return invalid("ssh: malformed certificate principals");
    cert->principals.push_back(std::move(p));
  }
  if (!parseOptions(crit, &cert->criticalOptions))
    return invalid("ssh: malformed certificate critical options");
  if (!parseOptions(exts, &cert->extensions))
    return invalid("ssh: malformed certificate extensions");
  // An authority key is never itself a certificate.
  auto ca = parseKey(sigKey, false);
  // The nested parser's message is appended, so the text says why the authority key was refused.
  if (!ca) return invalid("ssh: malformed certificate signature key: " + ca.Err().Message());
  cert->signatureKey = std::move(*ca);
  if (!ParseSignature(sig, &cert->signature))
    return invalid("ssh: malformed certificate signature");
  cert->signedData.assign(wire.substr(0, signedLen));
  PublicKey k;
  k.type = type;
  k.wire.assign(wire);
  k.cert = std::move(cert);
  return k;
}

// Dispatches on the leading type name: certificate types go to parseCert when allowCert is set,
// known plain types to readKeyFields, and anything else to a kUnsupported error.
base::Result<PublicKey> parseKey(std::string_view wire, bool allowCert) {
  Reader r(wire);
  std::string type;
  if (!r.String(&type)) return invalid("ssh: malformed public key");
  if (!CertifiedKeyType(type).empty()) {
    if (!allowCert) return invalid("ssh: certificate where a plain key is required");
    return parseCert(wire, r, type);
  }
  if (!knownPlainType(type)) {
    return base::Error::New("ssh: unknown key type " + base::Quote(type), ErrorKind::kUnsupported);
  }
  PublicKey k;
  k.type = type;
  // Bytes left after the fields make a plain key malformed.
  if (!readKeyFields(r, type, &k) || !r.Empty()) return invalid("ssh: malformed " + type + " key");
  k.wire.assign(wire);
  return k;
}

// Only space and tab separate authorized-keys fields.
bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

// "type base64 [comment]"
bool parseKeyLine(std::string_view line, AuthorizedKey* out) {
  // Splits at runs of blanks: for "ssh-ed25519 B me at home" the type is "ssh-ed25519", the base64
  // is "B" and the comment is "me at home".
  size_t sp = 0;
  while (sp < line.size() && !isSpace(line[sp])) sp++;
  std::string_view type = line.substr(0, sp);
  while (sp < line.size() && isSpace(line[sp])) sp++;
  size_t end = sp;
  while (end < line.size() && !isSpace(line[end])) end++;
  std::string_view b64 = line.substr(sp, end - sp);
  if (type.empty() || b64.empty()) return false;
  auto blob = base::Base64Decode(b64);
  if (!blob) return false;
  auto key = ParsePublicKey(*blob);
  // The type word must equal the type inside the decoded blob, so a line naming one type for a
  // blob of another is refused.
  if (!key || key->type != type) return false;
  out->key = std::move(*key);
  out->comment = std::string(base::TrimSpace(line.substr(end)));
  return true;
}

}  // namespace

// Linear search returning the first match; names are unique because parseOptions rejects repeats.
std::optional<std::string> Certificate::Extension(std::string_view name) const {
  for (const auto& [n, v] : extensions) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::string CertifiedKeyType(std::string_view certType) {
  constexpr std::string_view suffix = "-cert-v01@openssh.com";
  // A name no longer than the suffix, including the suffix alone, is not a certificate type.
  if (certType.size() <= suffix.size() ||
      certType.substr(certType.size() - suffix.size()) != suffix)
    return "";
  std::string base(certType.substr(0, certType.size() - suffix.size()));
  return knownPlainType(base) ? base : "";
}

// Certificates are accepted here; only the authority key inside a certificate and the public half
// of a private-key file are parsed with them refused.
base::Result<PublicKey> ParsePublicKey(std::string_view wire) {
  return parseKey(wire, true);
}

PublicKey MakeEd25519PublicKey(std::string_view raw32) {
  PublicKey k;
  k.type = kKeyEd25519;
  k.ed25519.assign(raw32);
  // raw32's length is not checked, so the blob holds whatever was passed.
  Writer(&k.wire).String(kKeyEd25519).String(raw32);
  return k;
}

bool ParseSignature(std::string_view wire, Signature* sig) {
  Reader r(wire);
  std::string_view format, blob;
  // Only the framing is checked: two strings, nothing after them, a non-empty format; the blob's
  // contents are left to the verifier.
  if (!r.String(&format) || !r.String(&blob) || !r.Empty() || format.empty()) return false;
  sig->format.assign(format);
  sig->blob.assign(blob);
  return true;
}

std::string MarshalSignature(const Signature& sig) {
  std::string s;
  Writer(&s).String(sig.format).String(sig.blob);
  return s;
}

base::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  // Blank and "#" lines are skipped; the first other line decides the result, and later lines are
  // never looked at.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    AuthorizedKey out;
    // A line without options is tried first, since a line that starts with a key type parses as
    // is.
    if (parseKeyLine(line, &out)) return out;
    // Options come first: up to the first blank outside double quotes.
    bool quoted = false;
    size_t i = 0;
    for (; i < line.size(); i++) {
      // A quote preceded by a backslash does not toggle. For `from="a b" ssh-ed25519 B` the blank
      // inside the quotes is passed over and i stops at the blank after the closing quote, so
      // options become `from="a b"`.
      if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
      if (!quoted && isSpace(line[i])) break;
    }
    std::string_view rest = base::TrimSpace(line.substr(i));
    // An unterminated quote, or nothing after the options, leaves no key to parse.
    if (!quoted && !rest.empty() && parseKeyLine(rest, &out)) {
      out.options = std::string(line.substr(0, i));
      return out;
    }
    return invalid("ssh: no key found");
  }
  return invalid("ssh: no key found");
}

std::string MarshalAuthorizedKey(const PublicKey& key) {
  return key.type + " " + base::Base64Encode(key.wire) + "\n";
}

std::optional<PemBlock> DecodePem(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
  // A BEGIN marker counts only at the start of the text or right after a newline; matches inside a
  // line are skipped by searching again one position on.
  size_t b = text.find(begin);
  while (b != std::string_view::npos && b != 0 && text[b - 1] != '\n') {
    b = text.find(begin, b + 1);
  }
  if (b == std::string_view::npos) return std::nullopt;
  size_t typeStart = b + begin.size();
  size_t typeEnd = text.find(dashes, typeStart);
  if (typeEnd == std::string_view::npos) return std::nullopt;
  std::string type(text.substr(typeStart, typeEnd - typeStart));
  // The type must end on the BEGIN line, so a marker missing its closing dashes on that line is
  // refused.
  if (type.find('\n') != std::string::npos) return std::nullopt;
  std::string endLine = "-----END " + type + "-----";
  // The body starts at the newline after the type's dashes, and the END line must name the same
  // type.
  size_t bodyStart = text.find('\n', typeEnd);
  if (bodyStart == std::string_view::npos) return std::nullopt;
  size_t e = text.find(endLine, bodyStart);
  if (e == std::string_view::npos) return std::nullopt;
  std::string b64;
  // Line breaks and blanks are dropped, so the body's line length does not matter.
  for (char c : text.substr(bodyStart, e - bodyStart)) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    b64 += c;
  }
  // Headers ("Proc-Type: ...") mark an encrypted legacy key; not a body we can read.
  if (b64.find(':') != std::string::npos) return std::nullopt;
  auto bytes = base::Base64Decode(b64);
  if (!bytes) return std::nullopt;
  return PemBlock{std::move(type), std::move(*bytes)};
}

// Breaks the base64 into lines of lineLength characters: with the default 70, a 100-character
// encoding gives lines of 70 and 30. Empty input gives only the BEGIN and END lines.
std::string EncodePem(std::string_view type, std::string_view bytes, size_t lineLength) {
  std::string b64 = base::Base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += lineLength) {
    out.append(b64, i, lineLength);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

namespace {
// The explicit length 15 keeps the terminating NUL as part of the magic, which a view built from
// the literal alone would drop.
constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};
constexpr char kOpenSSHPemType[] = "OPENSSH PRIVATE KEY";
}  // namespace

base::Result<OpenSSHPrivateKey> ParseOpenSSHPrivateKey(std::string_view pemText) {
  auto block = DecodePem(pemText);
  if (!block) return invalid("ssh: no key found");
  if (block->type != kOpenSSHPemType) {
    return base::Error::New("ssh: unsupported key type " + base::Quote(block->type),
                            ErrorKind::kUnsupported);
  }
  std::string_view data = block->bytes;
  if (data.substr(0, kOpenSSHMagic.size()) != kOpenSSHMagic)
    return invalid("ssh: invalid openssh private key format");
  Reader r(data.substr(kOpenSSHMagic.size()));
  std::string_view cipher, kdf, kdfOpts, pub, priv;
  uint32_t n;
  if (!r.String(&cipher) || !r.String(&kdf) || !r.String(&kdfOpts) || !r.U32(&n))
    return invalid("ssh: malformed openssh private key");
  // Any cipher or KDF other than "none" is reported as a passphrase-protected key.
  if (cipher != "none" || kdf != "none") {
    return invalid("ssh: this private key is passphrase protected");
  }
  if (n != 1) return invalid("ssh: multi-key files are not supported");
  if (!r.String(&pub) || !r.String(&priv) || !r.Empty())
    return invalid("ssh: malformed openssh private key");
  // The private section must be a multiple of 8 bytes long, the unit its padding rounds to.
  if (priv.size() % 8 != 0) return invalid("ssh: malformed openssh private key padding");
  OpenSSHPrivateKey out;
  // The public half must be a plain key. An unsupported type is tolerated so the file can still
  // report keyType, with publicKey left default; other errors are returned.
  auto pk = parseKey(pub, false);
  if (!pk && !pk.Err().Is(ErrorKind::kUnsupported)) return pk.Err();
  Reader pr(priv);
  uint32_t check1, check2;
  std::string type;
  if (!pr.U32(&check1) || !pr.U32(&check2) || !pr.String(&type))
    return invalid("ssh: malformed openssh private key");
  // The two check integers must be equal; here that is the only test they provide.
  if (check1 != check2) return invalid("ssh: malformed openssh private key (check mismatch)");
  out.keyType = type;
  if (pk) out.publicKey = std::move(*pk);
  // For other key types parsing stops after the type name, leaving comment, seed and key material
  // empty.
  if (type != kKeyEd25519) return out;
  std::string_view edPub, edPriv;
  if (!pr.String(&edPub) || !pr.String(&edPriv) || !pr.String(&out.comment))
    return invalid("ssh: malformed ed25519 private key");
  // The 64-byte private field is the seed followed by the public key, so its second half must
  // equal edPub.
  if (edPub.size() != 32 || edPriv.size() != 64 || edPriv.substr(32) != edPub)
    return invalid("ssh: malformed ed25519 private key");
  // A public half of unsupported type leaves publicKey.type empty, so it fails here too.
  if (out.publicKey.type != kKeyEd25519 || out.publicKey.ed25519 != edPub)
    return invalid("ssh: ed25519 private key does not match its public key");
  // Padding is 1, 2, 3, ... up to the cipher block.
  std::string_view pad = pr.Rest();
  // Fewer than 8 bytes counting up from 1; for example 3 padding bytes must be 01 02 03.
  if (pad.size() >= 8) return invalid("ssh: malformed openssh private key padding");
  for (size_t i = 0; i < pad.size(); i++) {
    if (static_cast<uint8_t>(pad[i]) != i + 1)
      return invalid("ssh: malformed openssh private key padding");
  }
  out.ed25519Seed.assign(edPriv.substr(0, 32));
  return out;
}

std::string MarshalOpenSSHEd25519(std::string_view seed, std::string_view publicKey,
                                  std::string_view comment, uint32_t checkInt) {
  PublicKey pk = MakeEd25519PublicKey(publicKey);
  std::string priv;
  Writer pw(&priv);
  pw.U32(checkInt).U32(checkInt).String(kKeyEd25519).String(publicKey);
  std::string both(seed);
  both.append(publicKey);
  pw.String(both).String(comment);
  // Pads with 1, 2, 3, ... to a multiple of 8. With a 32-byte seed and key and an empty comment
  // the section is 8 + 15 + 36 + 68 + 4 = 131 bytes, so 5 bytes 01 to 05 bring it to 136.
  for (uint8_t i = 1; priv.size() % 8 != 0; i++) pw.Byte(i);
  std::string out(kOpenSSHMagic);
  // Outer header: cipher "none", KDF "none", empty KDF options, a count of one key, its public
  // blob, then the private section.
  Writer(&out).String("none").String("none").String("").U32(1).String(pk.wire).String(priv);
  // Buffers holding the seed are zeroed once they have been copied into the result.
  std::fill(both.begin(), both.end(), '\0');
  std::string pem = EncodePem(kOpenSSHPemType, out);
  std::fill(priv.begin(), priv.end(), '\0');
  std::fill(out.begin(), out.end(), '\0');
  return pem;
}

}  // namespace vover::ssh
