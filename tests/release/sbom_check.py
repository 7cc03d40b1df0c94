#!/usr/bin/env python3
"""Checks a release's bill of materials (TalvoPD-<version>.spdx.json).

1. It is an SPDX 2.3 document as the SPDX 2.3 JSON schema describes one. No package of Debian's or
   of the npm registry ships that schema, and nothing else can be downloaded here, so its rules
   that apply to what the document uses are checked below: the required fields of the document,
   its creation information, packages, files, relationships and extracted licences; the allowed
   fields of each (the schema allows no others); the patterns of SPDX identifiers, checksums,
   dates, creators and suppliers; the enumerations. Every licence expression is parsed by Debian's
   node-spdx-expression-parse (SPDX licence and exception identifiers of its list, or LicenseRef-
   defined in the document). Not checked: the schema's fields this document never uses.
2. It names every static library and start-up object that the linker maps of the release's
   programs and DLLs show, each linked from its program by a STATIC_LINK relationship, and it has
   the C++ runtime, libgcc and winpthreads among them.

Usage: sbom_check.py FILE.spdx.json x64=BIN64 x86=BIN32   (BIN: the build's bin/ with the *.map)
Prints one line per check; exits 1 when one fails.
"""
import json
import os
import re
import subprocess
import sys

ID = re.compile(r"^SPDXRef-[A-Za-z0-9.\-]+$")
DATE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
ALGORITHMS = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "MD2", "MD4", "MD5", "MD6", "SHA3-256",
              "SHA3-384", "SHA3-512", "BLAKE2b-256", "BLAKE2b-384", "BLAKE2b-512", "BLAKE3", "ADLER32"}
PURPOSES = {"OTHER", "INSTALL", "ARCHIVE", "FIRMWARE", "APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER",
            "SOURCE", "DEVICE", "OPERATING_SYSTEM", "FILE"}
REF_CATEGORIES = {"OTHER", "PERSISTENT-ID", "PERSISTENT_ID", "SECURITY", "PACKAGE-MANAGER", "PACKAGE_MANAGER"}
RELATIONSHIPS = set("""VARIANT_OF COPY_OF PATCH_FOR TEST_DEPENDENCY_OF CONTAINED_BY DATA_FILE_OF
OPTIONAL_COMPONENT_OF ANCESTOR_OF GENERATES CONTAINS OPTIONAL_DEPENDENCY_OF FILE_ADDED
REQUIREMENT_DESCRIPTION_FOR DEV_DEPENDENCY_OF DEPENDENCY_OF BUILD_DEPENDENCY_OF DESCRIBES PREREQUISITE_FOR
HAS_PREREQUISITE PROVIDED_DEPENDENCY_OF DYNAMIC_LINK DESCRIBED_BY METAFILE_OF DEPENDENCY_MANIFEST_OF
PATCH_APPLIED RUNTIME_DEPENDENCY_OF TEST_OF TEST_TOOL_OF DEPENDS_ON FILE_MODIFIED
DISTRIBUTION_ARTIFACT AMENDS DOCUMENTATION_OF GENERATED_FROM STATIC_LINK OTHER BUILD_TOOL_OF TEST_CASE_OF
PACKAGE_OF DESCENDANT_OF FILE_DELETED EXPANDED_FROM_ARCHIVE DEV_TOOL_OF EXAMPLE_OF""".split())
DOCUMENT_FIELDS = {"$schema", "SPDXID", "annotations", "comment", "creationInfo", "dataLicense",
                   "externalDocumentRefs", "hasExtractedLicensingInfos", "name", "revieweds", "spdxVersion",
                   "documentNamespace", "documentDescribes", "packages", "files", "snippets", "relationships"}
PACKAGE_FIELDS = {"SPDXID", "annotations", "attributionTexts", "builtDate", "checksums", "comment",
                  "copyrightText", "description", "downloadLocation", "externalRefs", "filesAnalyzed",
                  "hasFiles", "homepage", "licenseComments", "licenseConcluded", "licenseDeclared",
                  "licenseInfoFromFiles", "name", "originator", "packageFileName", "packageVerificationCode",
                  "primaryPackagePurpose", "releaseDate", "sourceInfo", "summary", "supplier", "validUntilDate",
                  "versionInfo"}
FILE_FIELDS = {"SPDXID", "annotations", "artifactOfs", "attributionTexts", "checksums", "comment",
               "copyrightText", "fileContributors", "fileDependencies", "fileName", "fileTypes",
               "licenseComments", "licenseConcluded", "licenseInfoInFiles", "noticeText"}

failures = []


def check(ok, text):
    print(("ok    " if ok else "FAIL  ") + text)
    if not ok:
        failures.append(text)


def schema_problems(doc):
    """What the document does against the SPDX 2.3 schema's rules (see above)."""
    p = []
    extra = set(doc) - DOCUMENT_FIELDS
    if extra:
        p.append(f"document: fields the schema does not allow: {sorted(extra)}")
    for field in ("SPDXID", "creationInfo", "dataLicense", "name", "spdxVersion", "documentNamespace"):
        if field not in doc:
            p.append(f"document: no {field}")
    if doc.get("spdxVersion") != "SPDX-2.3":
        p.append("spdxVersion is not SPDX-2.3")
    if doc.get("dataLicense") != "CC0-1.0":
        p.append("dataLicense is not CC0-1.0")
    if doc.get("SPDXID") != "SPDXRef-DOCUMENT":
        p.append("the document's SPDXID is not SPDXRef-DOCUMENT")
    if not re.match(r"^[a-z][a-z0-9+.-]*://[^#\s]+$", doc.get("documentNamespace", "")):
        p.append("documentNamespace is no URI without a fragment")
    info = doc.get("creationInfo", {})
    if set(info) - {"comment", "created", "creators", "licenseListVersion"}:
        p.append("creationInfo: fields the schema does not allow")
    if not DATE.match(info.get("created", "")):
        p.append("creationInfo.created is no UTC date-time")
    creators = info.get("creators", [])
    if not creators or not all(re.match(r"^(Tool|Organization|Person): \S", c) for c in creators):
        p.append("creationInfo.creators missing or malformed")
    ids = {"SPDXRef-DOCUMENT"}
    for pkg in doc.get("packages", []):
        label = f"package {pkg.get('SPDXID')}"
        if set(pkg) - PACKAGE_FIELDS:
            p.append(f"{label}: fields the schema does not allow: {sorted(set(pkg) - PACKAGE_FIELDS)}")
        for field in ("SPDXID", "name", "downloadLocation"):
            if not pkg.get(field):
                p.append(f"{label}: no {field}")
        if not ID.match(pkg.get("SPDXID", "")):
            p.append(f"{label}: malformed SPDXID")
        if pkg.get("filesAnalyzed", True) and "packageVerificationCode" not in pkg:
            p.append(f"{label}: files analysed but no packageVerificationCode")
        if "supplier" in pkg and not re.match(r"^(NOASSERTION|(Organization|Person): \S.*)$", pkg["supplier"]):
            p.append(f"{label}: malformed supplier")
        if "primaryPackagePurpose" in pkg and pkg["primaryPackagePurpose"] not in PURPOSES:
            p.append(f"{label}: unknown primaryPackagePurpose")
        for ref in pkg.get("externalRefs", []):
            if ref.get("referenceCategory") not in REF_CATEGORIES or not ref.get("referenceType") \
                    or not ref.get("referenceLocator") or set(ref) - {"comment", "referenceCategory",
                                                                       "referenceLocator", "referenceType"}:
                p.append(f"{label}: malformed externalRef {ref}")
        ids.add(pkg.get("SPDXID"))
    for f in doc.get("files", []):
        label = f"file {f.get('SPDXID')}"
        if set(f) - FILE_FIELDS:
            p.append(f"{label}: fields the schema does not allow")
        if not ID.match(f.get("SPDXID", "")) or not f.get("fileName"):
            p.append(f"{label}: malformed SPDXID or no fileName")
        sums = f.get("checksums", [])
        if not any(c.get("algorithm") == "SHA1" for c in sums):
            p.append(f"{label}: no SHA1 checksum")
        for c in sums:
            if c.get("algorithm") not in ALGORITHMS or not re.match(r"^[0-9a-f]+$", c.get("checksumValue", "")):
                p.append(f"{label}: malformed checksum")
        ids.add(f.get("SPDXID"))
    if len(ids) != 1 + len(doc.get("packages", [])) + len(doc.get("files", [])):
        p.append("SPDXIDs are not unique")
    for rel in doc.get("relationships", []):
        if rel.get("relationshipType") not in RELATIONSHIPS:
            p.append(f"unknown relationshipType {rel.get('relationshipType')}")
        for end in ("spdxElementId", "relatedSpdxElement"):
            if rel.get(end) not in ids:
                p.append(f"relationship names {rel.get(end)}, which the document does not hold")
    for described in doc.get("documentDescribes", []):
        if described not in ids:
            p.append(f"documentDescribes names {described}, which the document does not hold")
    for info in doc.get("hasExtractedLicensingInfos", []):
        if not re.match(r"^LicenseRef-[A-Za-z0-9.\-]+$", info.get("licenseId", "")) or "extractedText" not in info:
            p.append(f"extracted licence {info.get('licenseId')}: malformed")
    return p


def expression_problems(doc):
    """Licence expressions that Debian's SPDX expression parser refuses, or unknown LicenseRefs."""
    defined = {i["licenseId"] for i in doc.get("hasExtractedLicensingInfos", [])}
    expressions = set()
    for item in doc.get("packages", []) + doc.get("files", []):
        for field in ("licenseConcluded", "licenseDeclared"):
            value = item.get(field)
            if value and value not in ("NOASSERTION", "NONE"):
                expressions.add(value)
    p = []
    for e in sorted(expressions):
        for ref in re.findall(r"LicenseRef-[A-Za-z0-9.\-]+", e):
            if ref not in defined:
                p.append(f"{ref} is used but not defined")
    script = ("const parse = require('/usr/share/nodejs/spdx-expression-parse');"
              "const bad = []; for (const e of JSON.parse(process.argv[1])) {"
              " try { parse(e); } catch (x) { bad.push(e + ': ' + x.message); } }"
              "console.log(JSON.stringify(bad));")
    result = subprocess.run(["node", "-e", script, json.dumps(sorted(expressions))], capture_output=True, text=True,
                            env=dict(os.environ, NODE_PATH="/usr/share/nodejs"))
    if result.returncode != 0:
        p.append("the SPDX expression parser did not run: " + result.stderr.strip())
    else:
        p += json.loads(result.stdout)
    return p, len(expressions)


def linked_archives(map_path):
    """Archives and objects the map's "Archive member included" section and LOAD lines name."""
    out = set()
    with open(map_path, errors="replace") as f:
        text = f.read()
    part = text.split("Archive member included", 1)[-1].split("Memory Configuration", 1)[0]
    out.update(os.path.normpath(a) for a in re.findall(r"^(/\S+?\.a)\(", part, flags=re.M))
    out.update(os.path.normpath(o) for o in re.findall(r"^LOAD (/\S+\.o)$", text, flags=re.M))
    return out


def main():
    path = sys.argv[1]
    bins = dict(a.split("=", 1) for a in sys.argv[2:])
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    problems = schema_problems(doc)
    check(not problems, "the document follows the SPDX 2.3 schema's rules" + "".join("\n      | " + x for x in problems[:10]))
    bad, count = expression_problems(doc)
    check(not bad and count > 0, f"its {count} licence expressions parse as SPDX expressions"
          + "".join("\n      | " + x for x in bad[:10]))

    packages = {p["SPDXID"]: p for p in doc["packages"]}
    files = {f["SPDXID"]: f["fileName"] for f in doc["files"]}
    links = {}
    for rel in doc["relationships"]:
        if rel["relationshipType"] == "STATIC_LINK":
            links.setdefault(files.get(rel["spdxElementId"]), set()).add(rel["relatedSpdxElement"])
    missing = []
    seen = set()
    for file_id, name in files.items():
        rel = name.split("/", 2)[-1] if name.count("/") >= 2 else None
        if not rel or not rel.endswith((".exe", ".dll")):
            continue
        map_path = os.path.join(bins[rel.split("/")[0]], os.path.basename(rel) + ".map")
        named = {packages[i]["sourceInfo"].split(",")[0] for i in links.get(name, ()) if i in packages}
        for archive in sorted(linked_archives(map_path)):
            seen.add(os.path.basename(archive))
            if archive not in named:
                missing.append(f"{rel}: {archive}")
    check(not missing and seen, f"every library and object of the linker maps is named ({len(seen)} different)"
          + "".join("\n      | " + x for x in missing[:10]))
    named = {p["name"].split(" ")[0] for p in doc["packages"]}
    named |= {p["name"].split(" = ")[-1] for p in doc["packages"] if " = " in p["name"]}
    wanted = {"libstdc++.a", "libgcc.a", "libwinpthread.a", "libmingw32.a"}
    check(wanted <= named, "among them " + ", ".join(sorted(wanted)))
    check(any(n.startswith("lzma") for n in named) and "UserInfo.dll" in named,
          "the NSIS stub and plug-ins of the setup program are named")
    without = [p["name"] for p in doc["packages"][1:] if p.get("versionInfo") in (None, "NOASSERTION")
               or p.get("licenseDeclared") in (None, "NOASSERTION")]
    check(not without, "each component has the version and licences of its Debian package"
          + "".join("\n      | " + x for x in without[:10]))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
