#!/usr/bin/python3
"""Builds the MSI package TalvoPD-<version>-x64.msi from the release's stage with wixl.

What it installs (per machine, 64-bit Windows only):
  feature Driver (always)  TalvoPDN64.dll and the help file into System32, TalvoPDN.dll and the
                           help file into SysWOW64, the driver's SINEC keys (32-bit view) as
                           DllRegisterServer writes them, with the 32-bit file's driver
                           description (the setup program registers it last)
  feature Tools (default, can be left out with ADDLOCAL=Driver)
                           scpcli.exe, scpcli32.exe, tracev.exe and README.txt into
                           Program Files\\TalvoPD

The keys are authored here, not written by running the DLL, so that Windows Installer knows them:
repair puts them back and uninstall removes them. The four settings of each logical device that the
user sets in its property sheet (TCP_ADDR, TCP_PORT, TCP_TIMEOUT, FastAck) are read before an
earlier version is removed and written back; the factory values where there are none.

The upgrade code never changes; the product code is derived from the version, so that every
version is a major upgrade of the earlier ones. An installation by the setup program is refused
(the launch condition below), and the package writes Software\\Talvo\\TalvoPD\\MSI (64-bit view)
with its product code, by which the setup program refuses in turn.

wixl writes a random package code and the time of the build into the summary information; both
are set afterwards (the package code from the package's contents, the times from
SOURCE_DATE_EPOCH), so that the same stage gives the same bytes.

Usage: msi.py STAGE VERSION OUT.msi   (Debian's python3: it needs python3-olefile)
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import time
import uuid
from xml.sax.saxutils import quoteattr

import olefile

UPGRADE_CODE = "A8990127-5EC0-4DD2-B428-379C2090959B"
COMPONENTS = {
    "Driver64": "CC74B5B3-A62D-4D2E-B010-067614A26B82",
    "Driver32": "57AE5255-FCA0-44F0-8B55-C0935A43EE61",
    "Help64": "4274B754-5F4D-42CE-B614-77EFF28955BB",
    "Help32": "BDBA628E-03E4-431B-A9C4-1E4FF32B948F",
    "Tools": "1DD85657-43A7-4C2D-B995-E9C55B15833D",
    "Tools32": "E6009098-DB58-42BA-98AF-397B4EA548CE",
    "ToolsReadme": "3A76FFC7-610A-4186-AEF9-B7409A587859",
}
# The Add/Remove entry's name. Not "TalvoPD 编程通信驱动" as the setup program's: wixl 0.101 (its
# libmsi) crashes on a string that begins in ASCII and goes on in Chinese.
PRODUCT_NAME = "TalvoPD"
SINEC = "Software\\Siemens\\SINEC\\"
UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TalvoPD"
MSI_KEY = "Software\\Talvo\\TalvoPD\\MSI"

# What a person reads of the package: the refusals and the features' titles, in Chinese and then in
# English, since the package has one text for every user. wixl 0.101 stores no character outside
# ASCII (such a string ends up empty), so the package is built with placeholders of the texts'
# lengths in code page 936, and the texts are put into its string pool afterwards (put_texts).
TEXTS = {
    "downgrade": "已经安装了更新版本的 TalvoPD。 A newer version of TalvoPD is already installed.",
    "setup_program": "已经由安装程序 (setup.exe) 安装了 TalvoPD。请先在“程序和功能”中卸载它，再安装 MSI 包。"
                     " TalvoPD was installed by its setup program (setup.exe): uninstall it in Programs"
                     " and Features first, then install this package.",
    "only_64_bit": "此 MSI 包只能安装在 64 位 Windows 上；32 位 Windows 请使用安装程序 (setup.exe)。"
                   " This package installs on 64-bit Windows only; on 32-bit Windows use the setup"
                   " program (setup.exe).",
    "feature_driver": "驱动程序 / Driver",
    "feature_tools": "工具：scpcli 和 tracev / Tools: scpcli and tracev",
}
CODE_PAGE = 936
ENCODING = "cp936"


def placeholder(key):
    """ASCII of the same length in bytes as the text in code page 936, unique in the package."""
    size = len(TEXTS[key].encode(ENCODING))
    head = "@" + str(sorted(TEXTS).index(key)) + "#"
    if size < len(head) + 1:
        raise SystemExit("msi: the text " + key + " is too short for a placeholder")
    return head + "@" * (size - len(head))

# ---- The driver's keys, as the DLL's registration writes them ----

# The settings the user changes; kept across upgrades (property names below).
SETTINGS = ("TCP_ADDR", "TCP_PORT", "TCP_TIMEOUT", "FastAck")


def device_values(kind, settings_key):
    """A device key's values; `Unit` only in the settings key (LogDevices)."""
    if kind == "PPI":
        values = [("BAUDRATE", "3"), ("Busparam", "DP"), ("CP_TYPE", "MPI"), ("Device", "2"),
                  ("DeviceID", "*QMZT0002"), ("HIGHEST_ADR", "31"), ("L4_PROTOCOL", "S7"),
                  ("L4_TIMEOUT", "545"), ("L4DRIVER", "TalvoPDN.dll"), ("LOC_SUBNET_NB", "0"),
                  ("Multimasternetwork", "NO"), ("Parity", "1"), ("SimulateLoopBack", "1"),
                  ("SOFT_ENTRY", "YES"), ("TCP_ADDR", "192.168.1.188"), ("TCP_PORT", "102"),
                  ("TCP_TIMEOUT", "10000"), ("Unit", "0000"), ("FastAck", "1")]
    else:
        mpi = kind == "MPI"
        values = [("BAUDRATE", "3"), ("ComRate", "3"), ("CP_TYPE", "MPI" if mpi else "L2"),
                  ("Device", "2"), ("DeviceID", "*QMZT0002"), ("DP_MODE", "NO" if mpi else "YES"),
                  ("L4_PROTOCOL", "S7"), ("L4_TIMEOUT", "545"), ("FastAck", "1"),
                  ("L4DRIVER", "TalvoPDN.dll"), ("LOC_SUBNET_NB", "0"), ("SOFT_ENTRY", "YES"),
                  ("SUBNET_TYP", "MPI" if mpi else "DP"), ("TCP_ADDR", "192.168.1.188"),
                  ("TCP_PORT", "102"), ("TCP_TIMEOUT", "10000"), ("TS_ADR", "0"),
                  ("HIGHEST_ADR", "31" if mpi else "126"), ("Unit", "0000"), ("TTR", "39")]
    if not settings_key:
        values = [v for v in values if v[0] != "Unit"]
    return values


def ndi_values(kind, full_form):
    bus = "DP" if kind == "PROFIBUS" else kind
    values = [("Hidden", "No")]
    if full_form:
        values += [("is default", "NO"), ("IsDeact", "NO")]
    values += [("PropSheet", f"TalvoPDN.dll,Dll{bus}EntryFkt"), ("Diagnosis", f"TalvoPDN.dll,Dll{bus}DiagFkt"),
               ("DisableCopy", "No"), ("enable_delete", "No"), ("DescText", f"TalvoPD({kind})"),
               ("PGSP_Register#", "0")]
    return values


def setting_property(kind, name):
    return f"SETTING_{kind}_{name.upper()}"


def registry_keys():
    """(key below the SINEC root, [(name, value)]) for every key the registration writes."""
    keys = []
    for kind in ("PPI", "MPI", "PROFIBUS"):
        device = f"TalvoPD({kind})"
        keys.append((f"DefDevices\\DefaultLogDevices\\{device}", device_values(kind, False)))
        keys.append((f"DefDevices\\DefaultLogDevices\\{device}\\NDi", ndi_values(kind, False)))
        settings = [(name, f"[{setting_property(kind, name)}]" if name in SETTINGS else value)
                    for name, value in device_values(kind, True)]
        keys.append((f"LogDevices\\{device}", settings))
        keys.append((f"LogDevices\\{device}\\NDi", ndi_values(kind, kind != "PPI")))
        if kind == "MPI":
            keys.append(("DefDevices\\DeviceID\\*QMZT0002",
                         [("IsDll", "YES"), ("Alias", "TalvoPD"), ("Class", "SINEC"), ("CP_TYPE", "L2"),
                          ("DescText", "TalvoPD(MPI)"), ("StillInstallable", "YES")]))
            keys.append(("DLLs\\*QMZT0002", [("Alias", "TalvoPD"), ("Class", "SINEC"), ("CP_TYPE", "L2")]))
            keys.append(("DLLs\\*QMZT0002\\0000", [("DriverDesc", "TalvoPD  Programing Driver")]))
            keys.append(("DLLs\\*QMZT0002\\0000\\NDi", [("BoardMap", "1")]))
    return keys


def factory_settings():
    """{property: factory value} of the kept settings."""
    out = {}
    for kind in ("PPI", "MPI", "PROFIBUS"):
        for name, value in device_values(kind, True):
            if name in SETTINGS:
                out[(kind, name)] = value
    return out


# ---- The WiX source ----

def a(value):
    return quoteattr(value)


def wxs(stage, version):
    numeric = ".".join(version.split("-")[0].split(".")[:3])
    product_code = str(uuid.uuid5(uuid.UUID(UPGRADE_CODE), "product " + version)).upper()
    # wixl takes sources relative to the folder it runs in: the stage.
    x64 = "x64"
    x86 = "x86"
    lines = []
    w = lines.append
    w('<?xml version="1.0" encoding="utf-8"?>')
    w('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">')
    w(f'  <Product Id="{product_code}" Name={a(PRODUCT_NAME)} Language="2052" Codepage="936"'
      f' Version="{numeric}" Manufacturer="Talvo" UpgradeCode="{UPGRADE_CODE}">')
    w('    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine" SummaryCodepage="936"'
      f' Description={a("TalvoPD " + version)} Manufacturer="Talvo"/>')
    w(f'    <MajorUpgrade DowngradeErrorMessage={a(placeholder("downgrade"))}/>')
    w('    <Media Id="1" Cabinet="talvo.cab" EmbedCab="yes"/>')
    w('    <Property Id="ARPNOREPAIR" Value="1"/>')
    w('    <Property Id="ARPCOMMENTS" Value="TalvoPD ' + version + '"/>')
    # The setup program's installation, seen by its Add/Remove entry.
    w('    <Property Id="SETUPPROGRAM">')
    w(f'      <RegistrySearch Id="SetupProgram" Root="HKLM" Key={a(UNINSTALL_KEY)} Name="UninstallString"'
      ' Type="raw" Win64="yes"/>')
    w('    </Property>')
    w(f'    <Condition Message={a(placeholder("setup_program"))}>Installed OR NOT SETUPPROGRAM</Condition>')
    w(f'    <Condition Message={a(placeholder("only_64_bit"))}>VersionNT64</Condition>')
    for (kind, name), value in sorted(factory_settings().items()):
        prop = setting_property(kind, name)
        device_key = SINEC + "LogDevices\\TalvoPD(" + kind + ")"
        w(f'    <Property Id="{prop}" Value={a(value)}>')
        w(f'      <RegistrySearch Id="Search_{prop}" Root="HKLM"'
          f' Key={a(device_key)} Name={a(name)} Type="raw" Win64="no"/>')
        w('    </Property>')
    w('    <Directory Id="TARGETDIR" Name="SourceDir">')
    w('      <Directory Id="System64Folder">')
    w(f'        <Component Id="Driver64" Guid="{COMPONENTS["Driver64"]}" Win64="yes">')
    w(f'          <File Id="TalvoPDN64.dll" Name="TalvoPDN64.dll" Source={a(os.path.join(x64, "TalvoPDN64.dll"))}'
      ' KeyPath="yes"/>')
    w(f'          <RegistryValue Root="HKLM" Key={a(MSI_KEY)} Name="ProductCode" Value="[ProductCode]" Type="string"/>')
    w('        </Component>')
    w(f'        <Component Id="Help64" Guid="{COMPONENTS["Help64"]}" Win64="yes">')
    w(f'          <File Id="Help64" Name="TalvoPDNhlp.txt" Source={a(os.path.join(x64, "TalvoPDNhlp.txt"))} KeyPath="yes"/>')
    w(f'          <File Id="HelpEn64" Name="TalvoPDNhlp_en.txt" Source={a(os.path.join(x64, "TalvoPDNhlp_en.txt"))}/>')
    w('        </Component>')
    w('      </Directory>')
    w('      <Directory Id="SystemFolder">')
    w(f'        <Component Id="Driver32" Guid="{COMPONENTS["Driver32"]}">')
    w(f'          <File Id="TalvoPDN.dll" Name="TalvoPDN.dll" Source={a(os.path.join(x86, "TalvoPDN.dll"))} KeyPath="yes"/>')
    for key, values in registry_keys():
        for name, value in values:
            w(f'          <RegistryValue Root="HKLM" Key={a(SINEC + key)} Name={a(name)} Value={a(value)} Type="string"/>')
    w('        </Component>')
    w(f'        <Component Id="Help32" Guid="{COMPONENTS["Help32"]}">')
    w(f'          <File Id="Help32" Name="TalvoPDNhlp.txt" Source={a(os.path.join(x86, "TalvoPDNhlp.txt"))} KeyPath="yes"/>')
    w(f'          <File Id="HelpEn32" Name="TalvoPDNhlp_en.txt" Source={a(os.path.join(x86, "TalvoPDNhlp_en.txt"))}/>')
    w('        </Component>')
    w('      </Directory>')
    w('      <Directory Id="ProgramFiles64Folder">')
    w('        <Directory Id="INSTALLDIR" Name="TalvoPD">')
    w(f'          <Component Id="Tools" Guid="{COMPONENTS["Tools"]}" Win64="yes">')
    w(f'            <File Id="scpcli.exe" Name="scpcli.exe" Source={a(os.path.join(x64, "scpcli.exe"))} KeyPath="yes"/>')
    w(f'            <File Id="tracev.exe" Name="tracev.exe" Source={a(os.path.join(x64, "tracev.exe"))}/>')
    w('          </Component>')
    w(f'          <Component Id="Tools32" Guid="{COMPONENTS["Tools32"]}" Win64="yes">')
    w(f'            <File Id="scpcli32.exe" Name="scpcli32.exe" Source={a(os.path.join(x86, "scpcli.exe"))} KeyPath="yes"/>')
    w('          </Component>')
    w(f'          <Component Id="ToolsReadme" Guid="{COMPONENTS["ToolsReadme"]}" Win64="yes">')
    w(f'            <File Id="README.txt" Name="README.txt" Source="README.txt" KeyPath="yes"/>')
    w('          </Component>')
    w('        </Directory>')
    w('      </Directory>')
    w('    </Directory>')
    w(f'    <Feature Id="Driver" Title={a(placeholder("feature_driver"))} Level="1" Absent="disallow"'
      ' AllowAdvertise="no">')
    for c in ("Driver64", "Help64", "Driver32", "Help32"):
        w(f'      <ComponentRef Id="{c}"/>')
    w('    </Feature>')
    w(f'    <Feature Id="Tools" Title={a(placeholder("feature_tools"))} Level="1" AllowAdvertise="no">')
    for c in ("Tools", "Tools32", "ToolsReadme"):
        w(f'      <ComponentRef Id="{c}"/>')
    w('    </Feature>')
    w('  </Product>')
    w('</Wix>')
    return "\n".join(lines) + "\n", product_code


# ---- The summary information, made reproducible ----

def filetime(seconds):
    return int(seconds * 10_000_000) + 116444736000000000


def fix_summary(path, package_code, seconds):
    """Sets the package code (PID 9), the template's language (PID 7) and the create/save times
    (PIDs 12, 13) in place."""
    ole = olefile.OleFileIO(path, write_mode=True)
    name = "\x05SummaryInformation"
    data = bytearray(ole.openstream(name).read())
    section = struct.unpack_from("<I", data, 44)[0]
    count = struct.unpack_from("<I", data, section + 4)[0]
    for i in range(count):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * i)
        at = section + offset
        kind = struct.unpack_from("<I", data, at)[0]
        if pid == 9 and kind == 30:  # VT_LPSTR: the package code "{...}"
            size = struct.unpack_from("<I", data, at + 4)[0]
            text = ("{" + package_code + "}").encode("ascii")
            if size < len(text):
                raise SystemExit("msi: no room for the package code")
            data[at + 8:at + 8 + size] = text + b"\0" * (size - len(text))
        elif pid == 7 and kind == 30:  # the template "x64;1033": wixl writes English, the product is Chinese
            size = struct.unpack_from("<I", data, at + 4)[0]
            template = bytes(data[at + 8:at + 8 + size])
            data[at + 8:at + 8 + size] = template.replace(b";1033", b";2052")
        elif pid in (12, 13) and kind == 64:  # VT_FILETIME
            struct.pack_into("<Q", data, at + 4, filetime(seconds))
    ole.write_stream(name, bytes(data))
    ole.close()


def stream_name(name):
    """The name of a table's stream in the package's storage (two characters to one where both are
    of the 64 that the encoding knows)."""
    def code(c):
        digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._"
        return digits.index(c) if c in digits else -1
    out = [chr(0x4840)]
    i = 0
    while i < len(name):
        first = code(name[i])
        if first < 0:
            out.append(name[i])
            i += 1
            continue
        second = code(name[i + 1]) if i + 1 < len(name) else -1
        if second >= 0:
            out.append(chr(0x3800 + first + (second << 6)))
            i += 2
        else:
            out.append(chr(0x4800 + first))
            i += 1
    return "".join(out)


def put_texts(path):
    """Replaces each placeholder in the string pool by its text in code page 936 (the same number
    of bytes) and marks the pool as code page 936."""
    ole = olefile.OleFileIO(path, write_mode=True)
    data_name = stream_name("_StringData")
    pool_name = stream_name("_StringPool")
    data = bytearray(ole.openstream(data_name).read())
    for key, text in TEXTS.items():
        mark = placeholder(key).encode("ascii")
        at = data.find(mark)
        if at < 0 or data.find(mark, at + 1) >= 0:
            raise SystemExit("msi: the placeholder of " + key + " is not in the string pool exactly once")
        data[at:at + len(mark)] = text.encode(ENCODING)
    pool = bytearray(ole.openstream(pool_name).read())
    flags = struct.unpack_from("<I", pool, 0)[0] & 0x80000000  # long string references
    struct.pack_into("<I", pool, 0, flags | CODE_PAGE)
    ole.write_stream(data_name, bytes(data))
    ole.write_stream(pool_name, bytes(pool))
    ole.close()


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: msi.py STAGE VERSION OUT.msi")
    stage, version, out = sys.argv[1:4]
    source, _ = wxs(stage, version)
    digest = hashlib.sha256(source.encode())
    for base, _, names in sorted(os.walk(stage)):
        for n in sorted(names):
            with open(os.path.join(base, n), "rb") as f:
                digest.update(f.read())
    package_code = str(uuid.uuid5(uuid.UUID(UPGRADE_CODE), "package " + digest.hexdigest())).upper()
    seconds = int(os.environ.get("SOURCE_DATE_EPOCH") or time.time())
    with tempfile.TemporaryDirectory() as tmp:
        wxs_path = os.path.join(tmp, "TalvoPD.wxs")
        with open(wxs_path, "w", encoding="utf-8") as f:
            f.write(source)
        if os.environ.get("TALVO_MSI_KEEP_WXS"):
            with open(os.environ["TALVO_MSI_KEEP_WXS"], "w", encoding="utf-8") as f:
                f.write(source)
        result = subprocess.run(["wixl", "-a", "x64", "-o", os.path.abspath(out), wxs_path], cwd=stage,
                                capture_output=True, text=True)
        if result.returncode != 0:
            sys.stderr.write(result.stdout + result.stderr)
            raise SystemExit("msi: wixl failed")
    put_texts(out)
    fix_summary(out, package_code, seconds)


if __name__ == "__main__":
    main()
