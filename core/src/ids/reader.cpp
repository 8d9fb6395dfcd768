// The IDS reader, document level: text decoding, the XML parse, and the ids, info,
// specifications and specification elements down to applicability and requirements.
#include "ids/reader.h"

#include <fmt/format.h>

#include <array>

#include "ids/audit.h"

namespace brenlow::ids {

namespace {

// Builds an error with neither path nor line, for faults found in the raw bytes before there is a
// document to point into.
IdsError invalid_plain(std::string message) {
  return IdsInvalid{std::string(), std::move(message), std::nullopt};
}

// UTF-8 validation that describes the first fault as "invalid utf-8 sequence of {n} bytes from
// index {i}" (n: the length of the ill-formed prefix, 1 to 3) or "incomplete utf-8 byte
// sequence from index {i}" (the input ends inside a character). Nothing when valid.
std::optional<std::string> utf8_fault(std::string_view s) {
  // Bytes are read as unsigned, because a plain char may be signed and then bytes from 0x80 up
  // would compare as negative.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The index reported is that of the lead byte, not of the byte that broke the sequence.
    auto invalid = [&](size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start);
    };
    auto incomplete = [&] {
      return fmt::format("incomplete utf-8 byte sequence from index {}", start);
    };
    auto cont = [&](unsigned b) { return (b & 0xC0) == 0x80; };
    // Two-byte sequences start at C2, since C0 and C1 could only encode ASCII characters in an
    // overlong form.
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!cont(p[i + 1])) return invalid(1);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // End of input is tested before each byte is read. A lone E2 is therefore incomplete, while
      // E2 41 is an invalid sequence of 1 byte.
      if (i + 1 >= n) return incomplete();
      unsigned b = p[i + 1];
      // The second byte has a narrower range after two of the lead bytes: E0 needs A0 or more,
      // which rules out overlong forms, and ED allows at most 9F, which rules out the surrogates
      // D800 to DFFF.
      bool ok = (c == 0xE0 && b >= 0xA0 && b <= 0xBF) || (c >= 0xE1 && c <= 0xEC && cont(b)) ||
                (c == 0xED && b >= 0x80 && b <= 0x9F) || (c >= 0xEE && cont(b));
      if (!ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      // The first two bytes were a valid start, so the length is 2: E2 82 41 is reported as 2
      // bytes from the index of E2.
      if (!cont(p[i + 2])) return invalid(2);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      unsigned b = p[i + 1];
      // The same idea for four bytes: F0 needs 90 or more to exclude overlong forms, and F4 allows
      // at most 8F so that nothing goes beyond U+10FFFF.
      bool ok = (c == 0xF0 && b >= 0x90 && b <= 0xBF) || (c >= 0xF1 && c <= 0xF3 && cont(b)) ||
                (c == 0xF4 && b >= 0x80 && b <= 0x8F);
      if (!ok) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(p[i + 2])) return invalid(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(p[i + 3])) return invalid(3);
      i += 4;
    } else {
      // What remains can't start a character: continuation bytes 80 to BF, C0, C1, and F5 to FF.
      return invalid(1);
    }
  }
  return std::nullopt;
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The encoding name of a leading XML declaration made of ASCII bytes, when one can be read.
std::optional<std::string_view> declared_encoding(std::string_view bytes) {
  // Looks at no more than 200 bytes and stops at the first one that is not ASCII. The bytes are
  // known not to be valid UTF-8 when this is called, but the declaration usually lies before the
  // offending byte.
  size_t n = 0;
  while (n < bytes.size() && n < 200 && static_cast<unsigned char>(bytes[n]) < 0x80) ++n;
  std::string_view head = bytes.substr(0, n);
  if (head.size() < 5 || !head.starts_with("<?xml")) return std::nullopt;
  // The end of the declaration has to lie within that prefix; otherwise no encoding is reported.
  size_t end = head.find("?>");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view decl = head.substr(0, end);
  size_t k = decl.find("encoding");
  if (k == std::string_view::npos) return std::nullopt;
  // Steps over the 8 letters of "encoding"; spaces are allowed on both sides of the equals sign.
  k += 8;
  while (k < decl.size() && ascii_space(decl[k])) ++k;
  if (k >= decl.size() || decl[k] != '=') return std::nullopt;
  ++k;
  while (k < decl.size() && ascii_space(decl[k])) ++k;
  if (k >= decl.size() || (decl[k] != '"' && decl[k] != '\'')) return std::nullopt;
  char quote = decl[k++];
  // The value ends at the same kind of quote that opened it. The result is a view into the
  // caller's bytes.
  size_t close = decl.find(quote, k);
  if (close == std::string_view::npos) return std::nullopt;
  return decl.substr(k, close - k);
}

// Picks the decoding from the byte order mark and otherwise assumes UTF-8. The result is UTF-8
// without a mark, whatever the input was.
Result<std::string, IdsError> decode_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
    std::string_view rest = bytes.substr(3);
    if (auto fault = utf8_fault(rest))
      return std::unexpected(invalid_plain("IDS has a UTF-8 BOM but is not valid UTF-8: " + *fault));
    return std::string(rest);
  }
  // FF FE marks little-endian and FE FF big-endian UTF-16. The mark is cut off before decoding, so
  // it never reaches the XML parser as a character.
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) return decode_utf16_ids(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) return decode_utf16_ids(bytes.substr(2), true);
  if (auto fault = utf8_fault(bytes)) {
    // The declared encoding is consulted only after UTF-8 validation has failed, to choose the
    // better error. Bytes that are valid UTF-8 go on regardless of what the declaration says.
    if (auto enc = declared_encoding(bytes)) {
      std::string lower(*enc);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      // Another encoding is reported as unsupported, not as invalid, with the name spelled as in
      // the file: windows-1252 gives "xml-encoding:windows-1252". A file that claims UTF-8, or
      // claims nothing, gets the UTF-8 fault instead.
      if (lower != "utf-8" && lower != "utf8")
        return std::unexpected(IdsUnsupported{fmt::format("xml-encoding:{}", *enc), std::nullopt});
    }
    return std::unexpected(invalid_plain("IDS is not valid UTF-8: " + *fault));
  }
  return std::string(bytes);
}

// Expects a code point up to U+10FFFF that is not a surrogate; the caller has to see to that. Each
// trailing byte takes six bits, so U+20AC is split into 2, 02 and 2C and written as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Allowed children with their minimum and maximum count. The groups that next_child_in_order
// returns are indexed by position in these tables, so the code that reads [0] and [1] depends on
// the order of entries.
constexpr std::array<ChildSpec, 2> kIdsChildren = {{{"info", 1, 1}, {"specifications", 1, 1}}};
// parse_info assigns its fields by position in this table, and takes the author from 4 and the
// date from 5. Entries can't be moved or inserted without changing those numbers.
constexpr std::array<ChildSpec, 8> kInfoChildren = {{{"title", 1, 1},
                                                     {"copyright", 0, 1},
                                                     {"version", 0, 1},
                                                     {"description", 0, 1},
                                                     {"author", 0, 1},
                                                     {"date", 0, 1},
                                                     {"purpose", 0, 1},
                                                     {"milestone", 0, 1}}};
// No maximum is given, so a document may hold as many specifications as it likes, but at least
// one.
constexpr std::array<ChildSpec, 1> kSpecificationsChildren = {
    {{"specification", 1, std::nullopt}}};
constexpr std::array<ChildSpec, 2> kSpecificationChildren = {
    {{"applicability", 1, 1}, {"requirements", 0, 1}}};

// Attributes that check_attributes is told to accept. Listing one here does not make it required;
// parse_specification tests for name and ifcVersion itself.
constexpr std::array<std::string_view, 5> kSpecificationAttributes = {
    "name", "ifcVersion", "identifier", "description", "instructions"};
constexpr std::array<std::string_view, 2> kApplicabilityAttributes = {"minOccurs", "maxOccurs"};
constexpr std::array<std::string_view, 1> kRequirementsAttributes = {"description"};

// Keeps an absent attribute apart from an empty one: the first gives nothing, the second an empty
// string.
std::optional<std::string> opt_attr(const XmlDocument& doc, const XmlElement& e,
                                    std::string_view name) {
  if (const std::string* v = doc.attribute(e, name)) return *v;
  return std::nullopt;
}

}  // namespace

// Converts UTF-16 code units, with the byte order mark already removed, to UTF-8. It stops with an
// error at the first surrogate that has no partner.
Result<std::string, IdsError> decode_utf16_ids(std::string_view bytes, bool big_endian) {
  if (bytes.size() % 2 != 0)
    return std::unexpected(invalid_plain("IDS has a UTF-16 BOM but an odd byte length"));
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t units = bytes.size() / 2;
  // Joins two bytes into one unit: 41 00 is U+0041 in little-endian order, and 00 41 is the same
  // in big-endian.
  auto unit = [&](size_t k) -> char32_t {
    unsigned a = p[2 * k], b = p[2 * k + 1];
    return big_endian ? char32_t((a << 8) | b) : char32_t((b << 8) | a);
  };
  for (size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    // The test of k + 1 keeps the look-ahead inside the input when a high surrogate is the very
    // last unit.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half of the pair supplies ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400
        // + 0x200, which is U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        // The low surrogate is used up as well; without this step the loop would meet it again and
        // reject it as lone.
        ++k;
        continue;
      }
    }
    // Reached by a low surrogate without a high one before it, and by a high one that ends the
    // input or is followed by something else.
    if (u >= 0xD800 && u <= 0xDFFF)
      return std::unexpected(
          invalid_plain("IDS is not valid UTF-16: invalid utf-16: lone surrogate found"));
    append_utf8(out, u);
  }
  return out;
}

// Runs the stages in order: decode, parse, check the root, then info and the specifications. The
// first error ends the reading, so a caller gets either a complete document or one error, never a
// partial result.
Result<IdsDocument, IdsError> parse_ids(std::string_view bytes) {
  auto text = decode_text(bytes);
  if (!text) return std::unexpected(std::move(text.error()));

  auto parsed = parse_xml(std::move(*text));
  if (!parsed) {
    const XmlParseError& e = parsed.error();
    // Without a document there is no element to locate, so the path stays empty and the line comes
    // from the parser, or is 1 if it gives none.
    return std::unexpected(
        IdsInvalid{std::string(), "not well-formed XML: " + e.message, e.line.value_or(1)});
  }
  const XmlDocument& doc = *parsed;
  const XmlElement& root = doc.root_element();
  // Both the namespace and the local name have to fit; an <ids> element from another namespace is
  // refused.
  if (!(in_ids_namespace(root) && root.local == "ids"))
    return std::unexpected(invalid_at_node(
        doc, root, "/ids",
        fmt::format("root element must be <ids> in namespace {}, found {}", kIdsNamespace,
                    element_display_name(root))));

  if (auto r = check_attributes(doc, root, "/ids", {}); !r) return std::unexpected(r.error());
  auto kids = reject_stray_text(doc, root, "/ids");
  if (!kids) return std::unexpected(kids.error());
  auto groups = next_child_in_order(doc, root, "/ids", *kids, kIdsChildren);
  if (!groups) return std::unexpected(groups.error());

  IdsDocument out;
  // The [0][0] and [1][0] accesses have no test of their own. They rely on kIdsChildren demanding
  // exactly one of each child.
  auto info = parse_info(doc, *(*groups)[0][0]);
  if (!info) return std::unexpected(info.error());
  out.info = std::move(*info);

  const XmlElement& specs = *(*groups)[1][0];
  const std::string_view specs_path = "/ids/specifications";
  if (auto r = check_attributes(doc, specs, specs_path, {}); !r) return std::unexpected(r.error());
  auto spec_kids = reject_stray_text(doc, specs, specs_path);
  if (!spec_kids) return std::unexpected(spec_kids.error());
  auto spec_groups = next_child_in_order(doc, specs, specs_path, *spec_kids,
                                         kSpecificationsChildren);
  if (!spec_groups) return std::unexpected(spec_groups.error());
  const ElementList& list = (*spec_groups)[0];
  out.specifications.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // The path counts from 1, as XPath does, while the index passed on counts from 0: the first
    // specification is specification[1] with index 0.
    std::string path = fmt::format("{}/specification[{}]", specs_path, i + 1);
    auto spec = parse_specification(doc, *list[i], path, uint32_t(i));
    if (!spec) return std::unexpected(std::move(spec.error()));
    out.specifications.push_back(std::move(*spec));
  }
  return out;
}

Result<IdsInfo, IdsError> parse_info(const XmlDocument& doc, const XmlElement& info) {
  const std::string_view path = "/ids/info";
  if (auto r = check_attributes(doc, info, path, {}); !r) return std::unexpected(r.error());
  auto kids = reject_stray_text(doc, info, path);
  if (!kids) return std::unexpected(kids.error());
  auto groups = next_child_in_order(doc, info, path, *kids, kInfoChildren);
  if (!groups) return std::unexpected(groups.error());

  // Parallel to kInfoChildren: the text of each child and the element it came from, which is kept
  // so that later errors can point at it. An absent child leaves its slot empty and null.
  std::array<std::optional<std::string>, kInfoChildren.size()> values;
  std::array<const XmlElement*, kInfoChildren.size()> elements{};
  for (size_t k = 0; k < kInfoChildren.size(); ++k) {
    if ((*groups)[k].empty()) continue;
    const XmlElement& child = *(*groups)[k][0];
    std::string child_path = fmt::format("{}/{}", path, kInfoChildren[k].name);
    if (auto r = check_attributes(doc, child, child_path, {}); !r)
      return std::unexpected(r.error());
    auto text = element_text(doc, child, child_path);
    if (!text) return std::unexpected(text.error());
    values[k] = std::move(*text);
    elements[k] = &child;
  }

  IdsInfo out;
  // The title is dereferenced without a test because kInfoChildren requires exactly one. The other
  // fields stay optional.
  out.title = std::move(*values[0]);
  out.copyright = std::move(values[1]);
  out.version = std::move(values[2]);
  out.description = std::move(values[3]);
  out.author = std::move(values[4]);
  out.date = std::move(values[5]);
  out.purpose = std::move(values[6]);
  out.milestone = std::move(values[7]);

  if (out.author) {
    auto matches = xsd_pattern_matches_whole(R"([^@]+@[^\.]+\..+)", *out.author);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches)
      return std::unexpected(invalid_at_node(
          doc, *elements[4], "/ids/info/author",
          fmt::format(R"(author '{}' is not an e-mail address (XSD pattern [^@]+@[^\.]+\..+))",
                      *out.author)));
  }
  // elements[5] can't be null here, since it is filled together with the date's text.
  if (out.date && !is_valid_literal(XsBase::Date, *out.date))
    return std::unexpected(invalid_at_node(
        doc, *elements[5], "/ids/info/date",
        fmt::format("date '{}' is not an xs:date (YYYY-MM-DD with optional timezone)",
                    *out.date)));
  return out;
}

// Reads one specification. Applicability comes before requirements, because both the check for a
// prohibited specification and the entity audit need what the applicability supplied. The position
// is stored as the index and plays no part in the parsing.
Result<Specification, IdsError> parse_specification(const XmlDocument& doc,
                                                    const XmlElement& spec,
                                                    std::string_view path, uint32_t position) {
  if (auto r = check_attributes(doc, spec, path, kSpecificationAttributes); !r)
    return std::unexpected(r.error());
  Specification out;
  const std::string* name = doc.attribute(spec, "name");
  if (!name)
    return std::unexpected(invalid_at_node_str(
        doc, spec, path, "<specification> is missing required attribute 'name'"));
  out.name = *name;
  const std::string* versions = doc.attribute(spec, "ifcVersion");
  if (!versions)
    return std::unexpected(invalid_at_node_str(
        doc, spec, path, "<specification> is missing required attribute 'ifcVersion'"));

  const std::string version_path = fmt::format("{}/@ifcVersion", path);
  {
    // Splits the attribute at whitespace and looks up each token. Order and repeats are kept as
    // written, and one unknown token rejects the specification.
    std::string_view rest = *versions;
    auto is_sep = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && is_sep(rest[i])) ++i;
      size_t j = i;
      while (j < rest.size() && !is_sep(rest[j])) ++j;
      // i equals j only when trailing whitespace has been skipped to the end, in which case there
      // is no token to look up.
      if (j > i) {
        std::string_view token = rest.substr(i, j - i);
        auto v = ifc_version_from_name(token);
        if (!v)
          return std::unexpected(invalid_at_node(
              doc, spec, version_path,
              fmt::format("ifcVersion token '{}' is not one of IFC2X3, IFC4, IFC4X3_ADD2",
                          token)));
        out.ifc_version.push_back(*v);
      }
      i = j;
    }
    // Catches a value that is empty or consists of whitespace only, as neither adds a version
    // above.
    if (out.ifc_version.empty())
      return std::unexpected(invalid_at_node_str(
          doc, spec, version_path,
          "ifcVersion is empty (a specification must target at least one of IFC2X3, IFC4, "
          "IFC4X3_ADD2)"));
  }

  auto kids = reject_stray_text(doc, spec, path);
  if (!kids) return std::unexpected(kids.error());
  auto groups = next_child_in_order(doc, spec, path, *kids, kSpecificationChildren);
  if (!groups) return std::unexpected(groups.error());

  const XmlElement& app = *(*groups)[0][0];
  const std::string app_path = fmt::format("{}/applicability", path);
  if (auto r = check_attributes(doc, app, app_path, kApplicabilityAttributes); !r)
    return std::unexpected(r.error());
  auto occurs = parse_occurs(doc, app, app_path);
  if (!occurs) return std::unexpected(occurs.error());
  out.min_occurs = occurs->min_occurs;
  out.max_occurs = occurs->max_occurs;
  out.cardinality = occurs->cardinality;
  auto facets = parse_applicability(doc, app, app_path);
  if (!facets) return std::unexpected(std::move(facets.error()));
  out.applicability = std::move(*facets);

  // The requirements element may be absent, and then none of the checks below apply.
  if (!(*groups)[1].empty()) {
    const XmlElement& req = *(*groups)[1][0];
    const std::string req_path = fmt::format("{}/requirements", path);
    if (auto r = check_attributes(doc, req, req_path, kRequirementsAttributes); !r)
      return std::unexpected(r.error());
    auto reqs = parse_requirements(doc, req, req_path);
    if (!reqs) return std::unexpected(std::move(reqs.error()));
    out.requirements = std::move(*reqs);
    // A prohibited specification may still have a requirements element as long as it contains no
    // facets.
    if (out.cardinality == Cardinality::Prohibited && !out.requirements.empty())
      return std::unexpected(invalid_at_node_str(
          doc, req, req_path,
          "a prohibited specification (minOccurs=0 maxOccurs=0) must not specify requirements"));
    // The audit compares the requirements with the applicability. It reports a position counted
    // from zero, hence the + 1 for the path.
    if (auto bad = audit_requirement_entity(out.applicability, out.requirements))
      return std::unexpected(invalid_at_node(
          doc, req, fmt::format("{}/*[{}]", req_path, bad->position + 1),
          std::move(bad->message)));
    out.requirements_description = opt_attr(doc, req, "description");
  }

  out.identifier = opt_attr(doc, spec, "identifier");
  out.description = opt_attr(doc, spec, "description");
  out.instructions = opt_attr(doc, spec, "instructions");
  out.index = position;
  return out;
}

// Reads both attributes and maps the pair to a cardinality. The values themselves are returned
// too, with no maximum standing for unbounded.
Result<Occurs, IdsError> parse_occurs(const XmlDocument& doc, const XmlElement& applicability,
                                      std::string_view path) {
  Occurs out;
  if (const std::string* v = doc.attribute(applicability, "minOccurs")) {
    auto n = parse_occurs_attribute(doc, applicability, path, "minOccurs", *v);
    if (!n) return std::unexpected(n.error());
    out.min_occurs = *n;
  }
  if (const std::string* v = doc.attribute(applicability, "maxOccurs")) {
    if (trim_unicode_whitespace(*v) == "unbounded") {
      out.max_occurs = std::nullopt;
    } else {
      auto n = parse_occurs_attribute(doc, applicability, path, "maxOccurs", *v);
      if (!n) return std::unexpected(n.error());
      out.max_occurs = *n;
    }
  }
  // A maximum of 1 is treated like unbounded, as that is what an absent maxOccurs amounts to. So
  // minOccurs=0 on its own is optional, and 0 with 0 is prohibited. Other pairs, such as
  // 2/unbounded, 1/0 or 0/5, are rejected below.
  if (out.min_occurs == 1 && (!out.max_occurs || *out.max_occurs == 1)) {
    out.cardinality = Cardinality::Required;
  } else if (out.min_occurs == 0 && (!out.max_occurs || *out.max_occurs == 1)) {
    out.cardinality = Cardinality::Optional;
  } else if (out.min_occurs == 0 && out.max_occurs && *out.max_occurs == 0) {
    out.cardinality = Cardinality::Prohibited;
  } else {
    std::string max = out.max_occurs ? fmt::format("{}", *out.max_occurs) : "unbounded";
    return std::unexpected(invalid_at_node(
        doc, applicability, path,
        fmt::format("minOccurs={} maxOccurs={} is not an IDS 1.0 specification cardinality "
                    "(allowed: 1/unbounded = required, 0/unbounded = optional, 0/0 = "
                    "prohibited; absent attributes default to 1)",
                    out.min_occurs, max)));
  }
  return out;
}

Result<uint32_t, IdsError> parse_occurs_attribute(const XmlDocument& doc,
                                                  const XmlElement& applicability,
                                                  std::string_view path,
                                                  std::string_view attribute,
                                                  std::string_view text) {
  // The parsed number may be wider than 32 bits, so the range is tested before the cast:
  // 4294967296 is refused and not cut down to 0. The error path names the attribute, as in
  // applicability/@minOccurs.
  auto n = parse_xsd_unsigned(text);
  if (n && *n <= UINT32_MAX) return uint32_t(*n);
  return std::unexpected(invalid_at_node(
      doc, applicability, fmt::format("{}/@{}", path, attribute),
      fmt::format("{} '{}' is not a non-negative integer{}", attribute, text,
                  attribute == "maxOccurs" ? " or 'unbounded'" : "")));
}

}  // namespace brenlow::ids
