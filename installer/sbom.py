#!/usr/bin/env python3
"""Writes the release's bill of materials, TalvoPD-<version>.spdx.json (SPDX 2.3, JSON).

Made from what the build actually used, not from a list kept by hand:
  - the project: TalvoPD at the release's version, and every file of the zip with its checksums;
  - each program and DLL: the static libraries and start-up objects its linker map (<file>.map
    beside it in the build's bin/) shows were linked in (libstdc++, libgcc, winpthreads, the
    mingw-w64 runtime and import libraries), each an SPDX package with a STATIC_LINK relationship;
  - the setup program: the NSIS stub and the plug-ins packed into it (from makensis' log);
  - for each of these files, the Debian package it belongs to (dpkg -S), that package's version,
    and the licences its copyright file names (machine-readable copyright files: every License:
    field; the GCC runtime library exception where the text grants it). Names Debian uses that are
    not SPDX identifiers become LicenseRef-Debian-<name>, defined in the document.

Usage: sbom.py --stage STAGE --version V --maps x64=BIN64 --maps x86=BIN32 --setup SETUP.exe
               --nsis-log MAKENSIS.log --out FILE.spdx.json
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import time
import uuid

# Debian copyright short names and their SPDX identifiers.
SPDX_NAMES = {
    "gpl-2+": "GPL-2.0-or-later", "gpl-2": "GPL-2.0-only", "gpl-3+": "GPL-3.0-or-later",
    "gpl-3": "GPL-3.0-only", "lgpl-2+": "LGPL-2.0-or-later", "lgpl-2.1+": "LGPL-2.1-or-later",
    "lgpl-2.1": "LGPL-2.1-only", "lgpl-3+": "LGPL-3.0-or-later", "zpl-2.1": "ZPL-2.1",
    "expat": "MIT", "mit": "MIT", "isc": "ISC", "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause", "zlib": "Zlib", "ntp": "NTP", "cpl-1.0": "CPL-1.0",
    "apache-2.0": "Apache-2.0",
}


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout


def spdx_id(text):
    return re.sub(r"[^A-Za-z0-9.-]", "-", text)


class Licences:
    """What the Debian packages' copyright files say, as SPDX expressions."""

    def __init__(self):
        self.refs = {}  # LicenseRef id -> (name, text)

    def identifier(self, name, package, text):
        key = name.strip().lower()
        if key in SPDX_NAMES:
            return SPDX_NAMES[key]
        ref = "LicenseRef-Debian-" + spdx_id(name.strip())
        if ref not in self.refs:
            self.refs[ref] = (name.strip(), text or f"See /usr/share/doc/{package}/copyright on Debian.")
        return ref

    def of_package(self, package):
        path = copyright_file(package)
        if not path:
            return "NOASSERTION", None
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        # Stand-alone license paragraphs give the texts of the names.
        texts = {}
        for paragraph in re.split(r"\n\s*\n", text):
            m = re.match(r"License:\s*(\S[^\n]*)\n((?:[ \t][^\n]*\n?)+)", paragraph)
            if m and not paragraph.startswith("Files:"):
                texts[m.group(1).strip().lower()] = re.sub(r"^[ \t]\.?", "", m.group(2), flags=re.M).strip()
        ids = []
        for field in re.findall(r"^License:\s*(\S[^\n]*)$", text, flags=re.M):
            for name in re.split(r"\s+(?:and|or)\s+|\s*,\s*", field.strip(), flags=re.I):
                if name:
                    ids.append(self.identifier(name, package, texts.get(name.strip().lower())))
        if "GCC RUNTIME LIBRARY EXCEPTION" in text and "Version 3.1" in text:
            ids.append("GPL-3.0-or-later WITH GCC-exception-3.1")
        unique = sorted(set(ids))
        if not unique:
            return "NOASSERTION", path
        expression = unique[0] if len(unique) == 1 else " AND ".join(
            f"({i})" if " WITH " in i else i for i in unique)
        return expression, path


def copyright_file(package):
    """The package's copyright file, or that of a package it depends on from the same source
    (some of Debian's cross compilers keep it in their -base package)."""
    name = package.split(":")[0]
    direct = f"/usr/share/doc/{name}/copyright"
    if os.path.exists(direct):
        return direct
    source = run("dpkg-query", "-W", "-f=${source:Package}", package).strip()
    depends = run("dpkg-query", "-W", "-f=${Depends}", package)
    for dep in re.findall(r"([a-z0-9][a-z0-9+.-]+)", depends):
        path = f"/usr/share/doc/{dep}/copyright"
        if os.path.exists(path) and run("dpkg-query", "-W", "-f=${source:Package}", dep).strip() == source:
            return path
    return None


def owner(path):
    """(Debian package, version) the file belongs to."""
    for candidate in (path, os.path.realpath(path)):
        out = run("dpkg", "-S", candidate)
        if out:
            package = out.split(":", 1)[0] if not re.match(r"^\S+:\S+: ", out) else ":".join(out.split(":", 2)[:2])
            package = package.split(",")[0].strip()
            version = run("dpkg-query", "-W", "-f=${Version}", package).strip()
            return package, version
    return None, None


def linked_files(map_path):
    """The system's archives and objects the linker map shows were linked in, sorted."""
    found = set()
    section = None
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("Archive member included"):
                section = "archives"
                continue
            if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common")):
                section = None
            if section == "archives":
                m = re.match(r"^(/\S+?\.a)\(", line)
                if m:
                    found.add(os.path.normpath(m.group(1)))
            m = re.match(r"^LOAD (/\S+\.o)$", line.rstrip("\n"))
            if m:
                found.add(os.path.normpath(m.group(1)))
    return sorted(found)


def same_file(path):
    """The name of the file in the same folder that path is a copy or link of (mingw-w64's
    libpthread.a is its libwinpthread.a), or None."""
    real = os.path.realpath(path)
    if real != path:
        return os.path.basename(real)
    if os.path.basename(path) == "libpthread.a":
        other = os.path.join(os.path.dirname(path), "libwinpthread.a")
        if os.path.exists(other) and open(other, "rb").read() == open(path, "rb").read():
            return "libwinpthread.a"
    return None


def checksums(path):
    with open(path, "rb") as f:
        data = f.read()
    return [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
            {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}]


def nsis_parts(setup, log):
    """The stub and plug-ins makensis put into the setup program."""
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    parts = []
    m = re.search(r'SetCompressor:\s*(/SOLID\s+)?(\w+)', text)
    compressor = (m.group(2) if m else "zlib") + ("_solid" if m and m.group(1) else "")
    stub = f"/usr/share/nsis/Stubs/{compressor}-x86-unicode"
    if os.path.exists(stub):
        parts.append(stub)
    # makensis lists each plug-in's commands ("+ UserInfo::GetAccountType"), then names the
    # command alone where the script uses it ("Plugin command: GetAccountType").
    owners = {}
    for plugin, command in re.findall(r"^ \+ (\w+)::(\w+)$", text, flags=re.M):
        owners.setdefault(command, plugin)
    used = {owners.get(c) for c in re.findall(r"^Plugin command: (\w+)", text, flags=re.M)}
    for plugin in sorted(p for p in used if p):
        path = f"/usr/share/nsis/Plugins/x86-unicode/{plugin}.dll"
        if os.path.exists(path):
            parts.append(path)
    return parts


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--stage", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--maps", action="append", required=True)
    p.add_argument("--setup", required=True)
    p.add_argument("--nsis-log", required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()

    seconds = int(os.environ.get("SOURCE_DATE_EPOCH") or time.time())
    name = f"TalvoPD-{args.version}"
    licences = Licences()
    packages = []
    files = []
    relationships = []
    project_id = "SPDXRef-Package-TalvoPD"

    # The project's files, as the zip holds them.
    shipped = []
    for base, _, names in os.walk(args.stage):
        for n in names:
            rel = os.path.relpath(os.path.join(base, n), args.stage).replace(os.sep, "/")
            if rel != "version":
                shipped.append(rel)
    for rel in sorted(shipped):
        file_id = "SPDXRef-File-" + spdx_id(rel)
        files.append({"SPDXID": file_id, "fileName": f"./{name}/{rel}",
                      "checksums": checksums(os.path.join(args.stage, rel)),
                      "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
        relationships.append({"spdxElementId": project_id, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": file_id})

    # What the linker put into each program and DLL.
    components = {}  # system file -> SPDX id

    def component(path, purpose):
        if path in components:
            return components[path]
        package, version = owner(path)
        arch = "i686-w64-mingw32" if "i686" in path else ("x86_64-w64-mingw32" if "x86_64" in path else "")
        label = os.path.basename(path) + (f" ({arch})" if arch else "")
        same = same_file(path)
        if same:
            label += f" = {same}"
        comp_id = "SPDXRef-Package-" + spdx_id(label + "-" + (package or "unknown"))
        declared, copyright_path = licences.of_package(package) if package else ("NOASSERTION", None)
        entry = {
            "SPDXID": comp_id, "name": label, "versionInfo": version or "NOASSERTION",
            "supplier": "Organization: Debian" if package else "NOASSERTION",
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION", "licenseDeclared": declared,
            "copyrightText": "NOASSERTION", "primaryPackagePurpose": purpose,
            "sourceInfo": f"{path}, from the Debian package {package} {version}"
                          + (f"; licences as {copyright_path} names them" if copyright_path else "")
            if package else f"{path} (no Debian package owns it)",
        }
        if package:
            entry["externalRefs"] = [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                      "referenceLocator": f"pkg:deb/debian/{package.split(':')[0]}@"
                                                          f"{version.replace('+', '%2B')}"}]
        packages.append(entry)
        components[path] = comp_id
        return comp_id

    maps = dict(m.split("=", 1) for m in args.maps)  # x64=BIN, x86=BIN
    for rel in sorted(shipped):
        if not rel.endswith((".exe", ".dll")):
            continue
        map_path = os.path.join(maps[rel.split("/")[0]], os.path.basename(rel) + ".map")
        if not os.path.exists(map_path):
            raise SystemExit(f"sbom: no linker map for {rel} ({map_path})")
        for path in linked_files(map_path):
            relationships.append({"spdxElementId": "SPDXRef-File-" + spdx_id(rel),
                                  "relationshipType": "STATIC_LINK",
                                  "relatedSpdxElement": component(path, "LIBRARY")})

    # The setup program: the NSIS stub and plug-ins.
    setup_id = "SPDXRef-File-" + spdx_id(os.path.basename(args.setup))
    files.append({"SPDXID": setup_id, "fileName": "./" + os.path.basename(args.setup),
                  "checksums": checksums(args.setup), "licenseConcluded": "NOASSERTION",
                  "copyrightText": "NOASSERTION"})
    relationships.append({"spdxElementId": project_id, "relationshipType": "CONTAINS",
                          "relatedSpdxElement": setup_id})
    for part in nsis_parts(args.setup, args.nsis_log):
        relationships.append({"spdxElementId": setup_id, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": component(part, "INSTALL")})

    project = {
        "SPDXID": project_id, "name": "TalvoPD", "versionInfo": args.version, "supplier": "Organization: Talvo",
        "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION", "primaryPackagePurpose": "LIBRARY",
        "comment": "The communication driver (TalvoPDN.dll, TalvoPDN64.dll), its tools and installers.",
    }
    namespace_seed = json.dumps([args.version, [f["checksums"] for f in files]], sort_keys=True)
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": "https://talvo.invalid/spdx/" + name + "-"
                             + str(uuid.uuid5(uuid.NAMESPACE_URL, namespace_seed)),
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds)),
            "creators": ["Tool: TalvoPD installer/sbom.py", "Organization: Talvo"],
        },
        "documentDescribes": [project_id],
        "packages": [project] + packages,
        "files": files,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": project_id}] + relationships,
    }
    if licences.refs:
        document["hasExtractedLicensingInfos"] = [
            {"licenseId": ref, "name": n, "extractedText": text} for ref, (n, text) in sorted(licences.refs.items())]
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1, ensure_ascii=False, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
