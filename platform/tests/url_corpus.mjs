// A corpus of absolute URL inputs for the differential check against Node's URL:
// every component, host kind and parser state that an input without a base reaches,
// built from pieces at random with a fixed seed.
//
// Hosts keep to text whose UTS #46 answer Node's parser and the system's ICU 72
// share (url_differential.cpp names where Node 20 departs, and leaves such inputs
// out should one come up):
// - Code points whose IDNA data changed after Unicode 15.0 are left out: those
//   whose mapping holds a full stop, disallowed since 15.1 (U+2488..U+249B, U+FE52),
//   and the ones assigned later.
// - Right-to-left text stands only in domains that keep the bidi rule (whole
//   right-to-left labels beside letter labels), which Node checks only in part.
// - No Punycode label decodes to ASCII text ("xn--ab-"), which Node accepts.

import { generator } from "../../tests/support/seeded_random.mjs";

const SPECIAL = ["http", "https", "ws", "wss", "ftp", "file"];
const OTHER = ["sc", "non-special", "a", "blob", "data", "about", "javascript", "mailto", "urn", "git+ssh",
  "x-y.z", "tiko"];

// Non-ASCII pieces for domains: letters that map (case, compatibility), that stay,
// that are ignored or disallowed, joiners, marks, bidi text, full stops that map to ".".
const IDNA_PIECES = [
  "\u00fc", "\u00df", "\u03c2", "\u03a3", "\u00e9", "E\u0301", "\u0301a", "\uff41\uff42", "\uff21",
  "\u3002", "\uff0e", "\uff61", "\u200c", "\u200d", "a\u200cb", "\u0915\u094d\u200d", "\u0915\u094d\u200c",
  "\u00ad", "\u034f", "\ufeff", "\u0628a", "\ud83d\ude00", "\u2474", "\u1e9e", "\u2160", "\ufb01", "\u2121",
  "\u0080", "\u00a0", "\u1100", "\u00b7", "\u3000", "\u0378", "\ue000", "\ufffd", "\u2028",
  "\u4e2d\u6587", "\ud55c\uad6d", "\u0440\u0444", "\u0420\u0424", "\u0131", "\u0130", "\u2126",
  "\u212a", "\u00c5", "\u1f00", "\u0ca8\u0ccd\u200c", "\ufdfa", "\u3300", "\u00bd", "\u2075", "\u33a1",
  "\uff10\uff58\uff17\uff46", "\u2070", "\u0000", "\u0085", "\ud800", "\udc00x",
];

// Punycode labels: good ones, bad ones, ones that decode to text UTS #46 refuses.
const ACE_LABELS = ["xn--tda", "xn--zca", "XN--ZCA", "xn--ls8h", "xn--bcher-kva", "xn--", "xn--a", "xn--zz",
  "xn--1", "xn--xn--a-ecp", "xn--e28h", "xn--4xa", "xn--nxa", "xn--a-ecp", "xn--0ca", "xn--a.xn--b"];

// Labels for domains with right-to-left text, each of which keeps the bidi rule.
const RTL_LABELS = ["\u0628\u0627", "\u05d0\u05d1", "\u0628\u0661", "\u05d01",
  "xn--mgbb", "xn--4dbc", "xn--mgba3a", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", "\u05d0\u0301", "\u0628\u0640\u0627"];
const LTR_LABELS = ["example", "com", "pelto", "App", "b", "localhost", "x-y", "\u00fcber", "\u4e2d\u6587"];

const ASCII_LABELS = ["a", "b", "example", "EXAMPLE", "App", "pelto", "test", "com", "x-y", "-a", "a-",
  "ab--cd", "--", "localhost", "LOCALHOST", "1", "0", "0x", "0x7f", "0X1G", "12", "255", "256", "08", "010",
  "0xffffffff", "4294967295", "4294967296", "999999999999", "abcdefghijklmnopqrstuvwxyz0123456789", "_a"];

const PERCENT = ["%41", "%2e", "%2E", "%2f", "%25", "%", "%4", "%zz", "%C3%BC", "%c3%bc", "%C3", "%00", "%20",
  "%7F", "%5B", "%40", "%3A", "%E3%80%82", "%ef%bc%85%ef%bc%94%ef%bc%91", "%FF"];

// Single characters for components: ASCII that some encode set holds, controls,
// blanks that the parser drops, and non-ASCII.
const COMPONENT_CHARS = [..." \"#<>`{}^|'\\/?@:;=[]&$+,!*()~.%-_", "\t", "\n", "\r", "\u0000", "\u0001",
  "\u001f", "\u007f", "\u0080", "\u00e9", "\u00ff", "\u2028", "\ufeff", "\ud83d\ude00", "\ufffd", "\ud800"];

export function generateCorpus(seed, count) {
  const random = generator(seed >>> 0);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const chance = (p) => random() < p;
  const int = (n) => Math.floor(random() * n);

  const word = (alphabet, max) => {
    let out = "";
    for (let n = int(max + 1); n > 0; n--) out += pick(alphabet);
    return out;
  };
  const plain = [..."abcxyzABCXYZ0189"];
  const text = (max) => {
    let out = "";
    for (let n = int(max + 1); n > 0; n--) {
      const r = random();
      if (r < 0.55) out += pick(plain);
      else if (r < 0.85) out += pick(COMPONENT_CHARS);
      else out += pick(PERCENT);
    }
    return out;
  };

  const scheme = () => {
    const r = random();
    let s;
    if (r < 0.6) s = pick(SPECIAL);
    else if (r < 0.9) s = pick(OTHER);
    else s = pick(["1a", "a b", "", "-x", "h\u00e9", "ht%74p", "+", "a_b", "http\u0000", "h\ttps"]);
    if (chance(0.15)) s = [...s].map((ch) => (chance(0.5) ? ch.toUpperCase() : ch)).join("");
    return s;
  };

  const bidiDomain = () => {
    const labels = [pick(RTL_LABELS)];
    for (let n = int(3); n > 0; n--) labels.push(pick(chance(0.5) ? RTL_LABELS : LTR_LABELS));
    for (let i = labels.length - 1; i > 0; i--) {
      const j = int(i + 1);
      [labels[i], labels[j]] = [labels[j], labels[i]];
    }
    return labels.join(".") + (chance(0.1) ? "." : "");
  };

  const domain = (bidi = true) => {
    if (bidi && chance(0.08)) return bidiDomain();
    const labels = [];
    for (let n = 1 + int(4); n > 0; n--) {
      const r = random();
      if (r < 0.45) labels.push(pick(ASCII_LABELS));
      else if (r < 0.6) labels.push(pick(ACE_LABELS));
      else if (r < 0.85) labels.push(word(plain, 2) + pick(IDNA_PIECES) + word(plain, 2));
      else if (r < 0.95) labels.push(word(plain, 2) + pick(PERCENT) + word(plain, 2));
      else labels.push("");
    }
    let out = labels.join(chance(0.1) ? pick(["\u3002", "\uff0e", "%2e"]) : ".");
    if (chance(0.1)) out += ".";
    return out;
  };

  const ipv4Part = () => {
    const r = random();
    if (r < 0.5) return String(int(256));
    if (r < 0.65) return "0x" + int(256).toString(16);
    if (r < 0.75) return "0" + int(256).toString(8);
    if (r < 0.8) return "0X" + int(65536).toString(16).toUpperCase();
    if (r < 0.85) return String(int(4294967296 * 2));
    if (r < 0.9) return pick(["", "0x", "00", "09", "0xg", "1e1", "-1", " 1"]);
    return String(int(65536));
  };
  const ipv4 = () => {
    const parts = [];
    for (let n = 1 + int(chance(0.1) ? 6 : 4); n > 0; n--) parts.push(ipv4Part());
    let out = parts.join(".");
    if (chance(0.15)) out += ".";
    if (chance(0.05)) out = "a." + out;
    return out;
  };

  const ipv6 = () => {
    const hex = () => {
      const r = random();
      if (r < 0.3) return "0";
      if (r < 0.4) return "0000";
      if (r < 0.45) return pick(["", "12345", "g", "FFFF", "00ab"]);
      return int(65536).toString(16);
    };
    const pieces = [];
    const total = chance(0.1) ? 9 : 1 + int(8);
    for (let n = 0; n < total; n++) pieces.push(hex());
    let out = pieces.join(":");
    if (chance(0.5)) {
      const at = int(pieces.length + 1);
      const split = out.split(":");
      out = split.slice(0, at).join(":") + "::" + split.slice(at, at + int(4)).join(":");
    }
    if (chance(0.2)) out += (out.endsWith(":") ? "" : ":") + [int(256), int(256), int(300), int(256)]
      .slice(0, chance(0.9) ? 4 : 3).join(".");
    if (chance(0.05)) out = out.replace("::", ":::");
    if (chance(0.05)) out += "%25eth0";
    if (chance(0.2)) out = out.toUpperCase();
    if (chance(0.05)) out = pick(["::", "::1", "1::", ":1", "1:", "::ffff:1.2.3.4", "0:0:0:0:0:0:0:0",
      "1:0:0:2:0:0:0:3", "1:0:0:0:2:0:0:3", "::1.2.3", "::1.2.3.4.5", "::01.2.3.4", "::256.0.0.0", "1.2.3.4"]);
    return "[" + out + (chance(0.95) ? "]" : "");
  };

  const opaqueHost = () => {
    let out = "";
    for (let n = 1 + int(8); n > 0; n--) {
      const r = random();
      if (r < 0.5) out += pick(plain);
      else if (r < 0.7) out += pick(COMPONENT_CHARS);
      else if (r < 0.85) out += pick(PERCENT);
      else out += pick(IDNA_PIECES);
    }
    return out;
  };

  const host = (special) => {
    const r = random();
    if (r < 0.35) return domain();
    if (r < 0.55) return ipv4();
    if (r < 0.7) return ipv6();
    // A domain and a character that may end it, or fail it ("-" aside, which would
    // make some Punycode labels decode to ASCII).
    if (r < 0.9) return special ? domain(false) + pick(COMPONENT_CHARS.filter((c) => c !== "-")) : opaqueHost();
    return pick(["", "%", "localhost", "@", ":", "[", "]", "h%2Fx", "h%3A1", "a\u0000b", "exa mple"]);
  };

  const port = () => {
    const r = random();
    if (r < 0.4) return String(int(65536));
    if (r < 0.55) return pick(["80", "443", "21", "0080", "00443", "021", "0"]);
    if (r < 0.65) return "";
    if (r < 0.75) return pick(["65535", "65536", "99999", "4294967377", "000000000000000000080"]);
    return pick(["8a", "-1", " 80", "8 0", "80\t", "+1", "0x50", "\u0661"]);
  };

  const userinfo = () => {
    let out = text(6);
    if (chance(0.5)) out += ":" + text(6);
    if (chance(0.1)) out += "@" + text(3);
    return out;
  };

  const segment = () => {
    const r = random();
    if (r < 0.2) return pick([".", "..", "%2e", "%2E", ".%2e", "%2e.", "%2E%2e", "...", "%2e%2e%2e", ".x"]);
    if (r < 0.25) return pick(["C:", "c|", "C|x", "Z:", "1:", "CC:", "C%3A", "C%7C"]);
    return text(5);
  };
  const path = () => {
    let out = "";
    for (let n = int(5); n > 0; n--) out += pick(["/", "/", "/", "\\", "//"]) + segment();
    return out;
  };

  const afterScheme = (special) => {
    const r = random();
    const slashes = pick(["//", "//", "//", "/", "", "///", "\\\\", "/\\", "\\", "\t//", "/\n/"]);
    if (r < 0.75) {
      let authority = "";
      if (chance(0.25)) authority += userinfo() + "@";
      if (chance(0.03)) authority += "@";
      authority += host(special);
      if (chance(0.3)) authority += ":" + port();
      return slashes + authority + path();
    }
    if (r < 0.85) return slashes + path();
    // An opaque path, or a special scheme's host written without slashes.
    return text(10) + (chance(0.3) ? pick([" ", "  ", " \t"]) : "");
  };

  const one = () => {
    const s = scheme();
    const special = SPECIAL.includes(s.toLowerCase());
    let out = s + (chance(0.97) ? ":" : "") + afterScheme(special);
    if (chance(0.3)) out += "?" + text(8);
    if (chance(0.25)) out += "#" + text(8);
    // Blanks the parser strips or drops, anywhere.
    if (chance(0.1)) {
      const at = int(out.length + 1);
      out = out.slice(0, at) + pick(["\t", "\n", "\r", "\t\n"]) + out.slice(at);
    }
    if (chance(0.05)) out = pick([" ", "\u0000", "\u001f", "\t "]) + out;
    if (chance(0.05)) out += pick([" ", "\u0000", "\u0001 ", "\n"]);
    if (chance(0.03)) out = "blob:" + out;
    let bytes = Buffer.from(out, "utf8");
    // Now and then bytes that are not UTF-8 at all.
    if (chance(0.03)) {
      const at = int(bytes.length + 1);
      bytes = Buffer.concat([bytes.subarray(0, at), Buffer.from([pick([0x80, 0xc3, 0xe2, 0xff, 0xed])]),
        bytes.subarray(at)]);
    }
    return bytes;
  };

  const out = [];
  for (let i = 0; i < count; i++) out.push(one());
  return out;
}
