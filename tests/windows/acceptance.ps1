<#
What only a real Windows shows: run by an administrator on a Windows VM
(7, 8.1, 10 and 11; 32-bit and 64-bit) after copying the i686 program
(scripts/windows-build i686 makes build-win-i686/tavro-vestrano.exe) and a
station folder to it. Windows PowerShell 2.0 or later, in a console window
(not the ISE: one check presses Ctrl+C). It takes about 20 minutes.

Preparing the station folder (C:\demo below). It holds tavro-vestrano.exe,
the config.ini of an enrolled station and the identity files that config.ini
names. Its "carpeta" is an absolute folder (created when missing); "datos"
is best left unset (the install folder's own): the script moves the data
folder outside the install folder itself for its last checks.
"sondeo_segundos = 5" and "lecturas_estables = 1" make the checks quicker. The station must be enrolled with a receiver that trusts its
certificate, in one of two ways:
  - With tavro-view: write config.ini with "estacion" and "carpeta" only and
    run "tavro-vestrano.exe alta" in C:\demo with a one-time code of a test
    tenant of tavro-view; the answer writes "servidor", the AE titles and
    certs\, and that tenant's receiver trusts the new certificate.
  - With a receiver of your own, as scripts/demo does on Linux: DCMTK's
    storescp with TLS on a machine the VM reaches, given the station's
    self-signed certificate as the one it trusts:
        storescp +tls receptor.key receptor.crt +cf cliente.crt -od recibido 11112
    The station's key and certificate (certs\cliente.key, certs\cliente.crt)
    and the receiver's CA (certs\receptor-ca.crt) are made with openssl as in
    scripts/demo; the receiver's certificate names the host that "servidor"
    gives (subjectAltName), and config.ini sets "servidor = HOST:11112",
    "ae_destino" and "ae_origen".
The script sends made-up captures to that receiver: BMP images of random
pixels and DICOM files of the patient PRUEBA^ACEPTACION. Use a test receiver,
never a production one.

The service TavroVestrano must not be installed yet. The script installs it,
checks it and uninstalls it again, printing PASS or FAIL per check; the exit
code is the number of failed checks. What it leaves: the install folder with
its data (as an uninstall leaves it), and the captures it dropped into the
watched folder; the folders it made itself it removes.

    powershell -ExecutionPolicy Bypass -File acceptance.ps1 -Station C:\demo
#>
param(
    [Parameter(Mandatory = $true)][string]$Station,
    [int]$DeliveryTimeout = 240,  # seconds for a capture to be delivered
    [int]$StateRecords = 200000   # made-up records that make one save of the state take a while
)

$ErrorActionPreference = 'Stop'
$ServiceName = 'TavroVestrano'
$ExeName = 'tavro-vestrano.exe'
$script:failures = 0

if (-not ('Acceptance.Win32' -as [type])) {
Add-Type -Namespace Acceptance -Name Win32 -MemberDefinition @'
[DllImport("kernel32.dll", SetLastError = true)]
public static extern bool SetConsoleCtrlHandler(IntPtr handler, bool add);
[DllImport("kernel32.dll", SetLastError = true)]
public static extern bool GenerateConsoleCtrlEvent(uint ctrlEvent, uint processGroup);
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern bool CreateDirectoryW(string path, IntPtr security);
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern bool CopyFileW(string from, string to, bool failIfExists);
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern bool DeleteFileW(string path);
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern bool RemoveDirectoryW(string path);
'@
}

function Report([string]$name, [bool]$ok, [string]$detail) {
    if ($ok) {
        Write-Host ('PASS  ' + $name)
    } else {
        $script:failures++
        Write-Host ('FAIL  ' + $name)
    }
    if ($detail) {
        foreach ($line in ($detail -split "`n")) { Write-Host ('      ' + $line.TrimEnd()) }
    }
}

# Runs a check; an exception inside it is its failure. The body returns
# @(passed, detail) and writes nothing else to the pipeline.
function Check([string]$name, [scriptblock]$body) {
    try {
        $r = & $body
        Report $name $r[0] $r[1]
    } catch {
        Report $name $false ('exception: ' + $_.Exception.Message)
    }
}

# Starts the program; its output read as UTF-8, as it writes it to a pipe.
function Start-Program([string]$exe, [string[]]$words, [bool]$redirectInput, [hashtable]$environment) {
    $psi = New-Object System.Diagnostics.ProcessStartInfo
    $psi.FileName = $exe
    $psi.Arguments = [string]::Join(' ', $words)
    $psi.WorkingDirectory = Split-Path -Parent $exe
    $psi.UseShellExecute = $false
    $psi.RedirectStandardInput = $redirectInput
    $psi.RedirectStandardOutput = $true
    $psi.StandardOutputEncoding = [Text.Encoding]::UTF8
    if ($environment) {
        foreach ($k in $environment.Keys) { $psi.EnvironmentVariables[$k] = $environment[$k] }
    }
    return [Diagnostics.Process]::Start($psi)
}

# Runs the program to its end, answering its question; returns exit code and output.
function Invoke-Program([string]$exe, [string[]]$words, [string]$answer, [int]$timeout = 300) {
    $p = Start-Program $exe $words $true $null
    $p.StandardInput.Write($answer + "`n")
    $p.StandardInput.Close()
    $out = $p.StandardOutput.ReadToEnd()
    if (-not $p.WaitForExit($timeout * 1000)) { $p.Kill(); throw "$words did not end within $timeout s" }
    return @($p.ExitCode, $out)
}

# A key of config.ini as the program reads it (last line wins, quotes removed).
function Get-ConfigValue([string]$file, [string]$key, [string]$default) {
    $value = $default
    foreach ($line in [IO.File]::ReadAllLines($file)) {
        $t = $line.Trim().TrimStart([char]0xFEFF)
        if ($t -match '^([^=#;][^=]*)=(.*)$' -and $matches[1].Trim().ToLower() -eq $key) {
            $v = $matches[2].Trim().Trim('"')
            if ($v -ne '') { $value = $v }
        }
    }
    if ($value -and -not [IO.Path]::IsPathRooted($value) -and $key -ne 'servidor') {
        $value = Join-Path (Split-Path -Parent $file) $value
    }
    return $value
}

# config.ini with every line of $key replaced by one line "$key = $value",
# written as UTF-8 without a byte-order mark.
function Set-ConfigValue([string]$file, [string]$key, [string]$value) {
    $lines = @()
    foreach ($line in [IO.File]::ReadAllLines($file)) {
        $t = $line.Trim().TrimStart([char]0xFEFF)
        if (-not ($t -match '^([^=#;][^=]*)=' -and $matches[1].Trim().ToLower() -eq $key)) { $lines += $line }
    }
    $lines += ($key + ' = ' + $value)
    [IO.File]::WriteAllLines($file, [string[]]$lines)
}

# The machine type of a program's PE header: 0x14C for i386, 0x8664 for x86-64.
function Get-PeMachine([string]$exe) {
    $fs = [IO.File]::OpenRead($exe)
    try {
        $br = New-Object IO.BinaryReader($fs)
        $fs.Position = 0x3C
        $fs.Position = $br.ReadInt32() + 4
        return [int]$br.ReadUInt16()
    } finally { $fs.Close() }
}

# The "ProgramFiles" that the program sees, whatever this script sees: on
# 64-bit Windows WOW64 gives a 32-bit program "Program Files (x86)".
function Get-ProgramFilesOf([string]$exe) {
    $x86 = [Environment]::GetEnvironmentVariable('ProgramFiles(x86)')
    if (-not $x86) { return $env:ProgramFiles }  # 32-bit Windows
    if ((Get-PeMachine $exe) -eq 0x14C) { return $x86 }
    $w64 = [Environment]::GetEnvironmentVariable('ProgramW6432')
    if ($w64) { return $w64 }
    return $env:ProgramFiles
}

# Reads a file without keeping the program from replacing or deleting it.
function Read-Shared([string]$path) {
    $share = [IO.FileShare]::ReadWrite -bor [IO.FileShare]::Delete
    $fs = [IO.File]::Open($path, [IO.FileMode]::Open, [IO.FileAccess]::Read, $share)
    try { return (New-Object IO.StreamReader($fs, [Text.Encoding]::UTF8)).ReadToEnd() } finally { $fs.Close() }
}

# The state and last error of the record of estado.json whose file name ends
# in $name: @(state, lastError), or @($null, $null).
function Get-Record([string]$dataDir, [string]$name) {
    $path = Join-Path $dataDir 'estado.json'
    if (-not (Test-Path -LiteralPath $path)) { return @($null, $null) }
    $text = Read-Shared $path
    $pattern = '\{[^{}]*"file":\s*"[^"]*' + [regex]::Escape($name) + '"[^{}]*\}'
    $m = [regex]::Match($text, $pattern)
    if (-not $m.Success) { return @($null, $null) }
    $state = [regex]::Match($m.Value, '"state":\s*"([A-Z_]+)"').Groups[1].Value
    $err = [regex]::Match($m.Value, '"lastError":\s*"((?:[^"\\]|\\.)*)"').Groups[1].Value
    return @($state, $err.Replace('\"', '"').Replace('\\', '\'))
}

# Waits until the record of $name is final (ENVIADO or FALLIDO) or $timeout
# seconds have passed; @(state, lastError) as last seen.
function Wait-Final([string]$dataDir, [string]$name, [int]$timeout) {
    $deadline = (Get-Date).AddSeconds($timeout)
    do {
        $r = @($null, $null)
        try { $r = Get-Record $dataDir $name } catch { }
        if ($r[0] -eq 'ENVIADO' -or $r[0] -eq 'FALLIDO') { return $r }
        Start-Sleep -Seconds 2
    } while ((Get-Date) -lt $deadline)
    return $r
}

function Wait-Delivered([string]$dataDir, [string]$name, [int]$timeout) {
    return (Wait-Final $dataDir $name $timeout)[0]
}

# A small 24-bit BMP whose pixels differ from every earlier one (the agent
# takes identical content once).
function New-Bmp([string]$path) {
    $w = 64; $h = 64; $row = $w * 3; $size = 54 + $row * $h
    $ms = New-Object IO.MemoryStream
    $bw = New-Object IO.BinaryWriter($ms)
    $bw.Write([byte[]](0x42, 0x4D)); $bw.Write([int]$size); $bw.Write([int]0); $bw.Write([int]54)
    $bw.Write([int]40); $bw.Write([int]$w); $bw.Write([int]$h); $bw.Write([int16]1); $bw.Write([int16]24)
    $bw.Write([int]0); $bw.Write([int]($row * $h)); $bw.Write([int]2835); $bw.Write([int]2835)
    $bw.Write([int]0); $bw.Write([int]0)
    $seed = New-Object Random
    $pixels = New-Object byte[] ($row * $h)
    $seed.NextBytes($pixels)
    $bw.Write($pixels)
    $bw.Flush()
    [IO.File]::WriteAllBytes($path, $ms.ToArray())
}

# ---- made-up DICOM files (explicit VR little endian) ----

$script:uidCount = 0
# A new UID under 2.25 (a decimal number below 2^128 made of the clock and a counter).
function New-Uid {
    $script:uidCount++
    return '2.25.' + (Get-Date).Ticks + (Get-Random -Minimum 100000 -Maximum 999999) + $script:uidCount
}

# A value of even length: texts padded with a blank, UIDs with a zero byte.
function Get-Value([string]$text, [bool]$uid) {
    $b = [Text.Encoding]::ASCII.GetBytes($text)
    if ($b.Length % 2 -eq 1) {
        $pad = 0x20
        if ($uid) { $pad = 0 }
        $b = $b + [byte[]]@($pad)
    }
    return [byte[]]$b
}

function Get-US([int]$n) { return [BitConverter]::GetBytes([UInt16]$n) }

function Write-Element([IO.BinaryWriter]$bw, [int]$group, [int]$element, [string]$vr, [byte[]]$value) {
    $bw.Write([UInt16]$group); $bw.Write([UInt16]$element)
    $bw.Write([Text.Encoding]::ASCII.GetBytes($vr))
    if ('OB', 'OW', 'SQ', 'UN', 'UT' -contains $vr) {
        $bw.Write([UInt16]0); $bw.Write([UInt32]$value.Length)
    } else {
        $bw.Write([UInt16]$value.Length)
    }
    $bw.Write($value)
}

# Preamble, "DICM" and the file meta group of a Secondary Capture instance.
function Write-DicomStart([IO.BinaryWriter]$bw, [string]$sopUid) {
    $sc = '1.2.840.10008.5.1.4.1.1.7'
    $ms = New-Object IO.MemoryStream
    $meta = New-Object IO.BinaryWriter($ms)
    Write-Element $meta 0x0002 0x0001 'OB' ([byte[]](0, 1))
    Write-Element $meta 0x0002 0x0002 'UI' (Get-Value $sc $true)
    Write-Element $meta 0x0002 0x0003 'UI' (Get-Value $sopUid $true)
    Write-Element $meta 0x0002 0x0010 'UI' (Get-Value '1.2.840.10008.1.2.1' $true)
    Write-Element $meta 0x0002 0x0012 'UI' (Get-Value '2.25.1' $true)
    $meta.Flush()
    $bw.Write((New-Object byte[] 128))
    $bw.Write([Text.Encoding]::ASCII.GetBytes('DICM'))
    Write-Element $bw 0x0002 0x0000 'UL' ([BitConverter]::GetBytes([UInt32]$ms.Length))
    $bw.Write($ms.ToArray())
    Write-Element $bw 0x0008 0x0016 'UI' (Get-Value $sc $true)
    Write-Element $bw 0x0008 0x0018 'UI' (Get-Value $sopUid $true)
}

# A good DICOM file: a 16 x 16 grey image of random pixels, new UIDs.
function New-Dicom([string]$path) {
    $fs = [IO.File]::Create($path)
    try {
        $bw = New-Object IO.BinaryWriter($fs)
        Write-DicomStart $bw (New-Uid)
        Write-Element $bw 0x0008 0x0060 'CS' (Get-Value 'OT' $false)
        Write-Element $bw 0x0010 0x0010 'PN' (Get-Value 'PRUEBA^ACEPTACION' $false)
        Write-Element $bw 0x0010 0x0020 'LO' (Get-Value 'ACEPTACION' $false)
        Write-Element $bw 0x0020 0x000D 'UI' (Get-Value (New-Uid) $true)
        Write-Element $bw 0x0020 0x000E 'UI' (Get-Value (New-Uid) $true)
        Write-Element $bw 0x0020 0x0013 'IS' (Get-Value '1' $false)
        Write-Element $bw 0x0028 0x0002 'US' (Get-US 1)
        Write-Element $bw 0x0028 0x0004 'CS' (Get-Value 'MONOCHROME2' $false)
        Write-Element $bw 0x0028 0x0010 'US' (Get-US 16)
        Write-Element $bw 0x0028 0x0011 'US' (Get-US 16)
        Write-Element $bw 0x0028 0x0100 'US' (Get-US 8)
        Write-Element $bw 0x0028 0x0101 'US' (Get-US 8)
        Write-Element $bw 0x0028 0x0102 'US' (Get-US 7)
        Write-Element $bw 0x0028 0x0103 'US' (Get-US 0)
        $pixels = New-Object byte[] 256
        (New-Object Random).NextBytes($pixels)
        Write-Element $bw 0x7FE0 0x0010 'OB' $pixels
        $bw.Flush()
    } finally { $fs.Close() }
}

# A crafted DICOM file: sequences nested $depth levels deep. A reader that
# follows them without a bound runs out of stack and crashes.
function New-NestedDicom([string]$path, [int]$depth) {
    $fs = [IO.File]::Create($path)
    try {
        $bw = New-Object IO.BinaryWriter($fs)
        Write-DicomStart $bw (New-Uid)
        Write-Element $bw 0x0020 0x000D 'UI' (Get-Value (New-Uid) $true)
        Write-Element $bw 0x0020 0x000E 'UI' (Get-Value (New-Uid) $true)
        # (0040,0275) SQ of undefined length, then an item of undefined length.
        $open = [byte[]](0x40, 0x00, 0x75, 0x02, 0x53, 0x51, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                         0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF)
        # Item and sequence delimitation items.
        $close = [byte[]](0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0)
        for ($i = 0; $i -lt $depth; $i++) { $bw.Write($open) }
        for ($i = 0; $i -lt $depth; $i++) { $bw.Write($close) }
        $bw.Flush()
    } finally { $fs.Close() }
}

# ---- made-up records: a state file large enough that one save takes a while ----

# Adds $count records of files that no longer exist to the state file; the
# agent must be stopped. Their keys sort after every real one, as the agent
# keeps them. Returns the number of records in the file afterwards.
function Add-MadeUpRecords([string]$path, [int]$count) {
    $text = [IO.File]::ReadAllText($path)
    $existing = ([regex]::Matches($text, '"sha256"')).Count
    $sb = New-Object Text.StringBuilder ($text.Length + $count * 240)
    $prefix = 'f' * 48
    $records = [regex]::Match($text, '"records":\s*null')
    if ($records.Success) {
        [void]$sb.Append($text.Substring(0, $records.Index)).Append('"records": [')
        $tail = ']' + $text.Substring($records.Index + $records.Length)
        $comma = ''
    } else {
        $close = $text.LastIndexOf(']', $text.LastIndexOf('"groups"'))
        $head = $text.Substring(0, $close).TrimEnd()
        [void]$sb.Append($head)
        $tail = "`n ]" + $text.Substring($close + 1)
        $comma = ','
        if ($head.EndsWith('[')) { $comma = '' }
    }
    for ($i = 0; $i -lt $count; $i++) {
        [void]$sb.Append($comma).Append("`n  {""sha256"": """).Append($prefix).Append($i.ToString('x16'))
        [void]$sb.Append(""", ""file"": ""relleno\\").Append($i).Append('.bmp", "size": 1000, "state": "ENVIADO", ')
        [void]$sb.Append('"attempts": 1, "nextAttempt": "0001-01-01T00:00:00Z", "detectedAt": "2020-01-01T00:00:00Z"}')
        $comma = ','
    }
    [void]$sb.Append($tail)
    [IO.File]::WriteAllText($path, $sb.ToString(), (New-Object Text.UTF8Encoding($false)))
    return $existing + $count
}

# The keys of every record of a state file's text.
function Get-RecordKeys([string]$text) {
    $keys = @{}
    foreach ($m in [regex]::Matches($text, '"sha256":\s*"([0-9a-f]{64})"')) { $keys[$m.Groups[1].Value] = $true }
    return $keys
}

function Get-ServiceInfo {
    return Get-WmiObject Win32_Service -Filter ("Name='" + $ServiceName + "'")
}

# Whether a file or folder allows SYSTEM and Administrators only. With
# $ownEntries its entries must also be its own (protected from inheritance),
# as the program sets them on the folders and keys it protects; without, they
# may come from its folder, as for everything the agent writes there.
function Test-Private([string]$path, [bool]$ownEntries) {
    if ([IO.Directory]::Exists($path)) { $sec = [IO.Directory]::GetAccessControl($path) }
    else { $sec = [IO.File]::GetAccessControl($path) }
    $others = @()
    foreach ($r in $sec.GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])) {
        $sid = $r.IdentityReference.Value
        if ($r.AccessControlType -eq 'Allow' -and $sid -ne 'S-1-5-18' -and $sid -ne 'S-1-5-32-544') {
            $who = $sid
            try { $who = $r.IdentityReference.Translate([Security.Principal.NTAccount]).Value + ' (' + $sid + ')' } catch { }
            $others += $who
        }
    }
    $ErrorActionPreference = 'Continue'  # icacls only shows the entries
    $icacls = (& icacls $path 2>&1 | Out-String).Trim()
    $ok = ($others.Count -eq 0) -and ($sec.AreAccessRulesProtected -or -not $ownEntries)
    $detail = $icacls
    if ($others.Count -gt 0) { $detail += "`nalso allowed: " + [string]::Join(', ', $others) }
    if ($ownEntries -and -not $sec.AreAccessRulesProtected) { $detail += "`ninherits its parent's entries" }
    return @($ok, $detail)
}

function Wait-Path([string]$path, [int]$timeout) {
    $deadline = (Get-Date).AddSeconds($timeout)
    while (-not (Test-Path -LiteralPath $path) -and (Get-Date) -lt $deadline) { Start-Sleep -Seconds 1 }
    return (Test-Path -LiteralPath $path)
}

# ---- preconditions ----
$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
$admin = $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
$exe = Join-Path $Station $ExeName
$config = Join-Path $Station 'config.ini'
$os = Get-WmiObject Win32_OperatingSystem
Write-Host ('Windows ' + $os.Version + ' ' + $os.OSArchitecture + ', PowerShell ' + $PSVersionTable.PSVersion)
if (-not $admin -or -not (Test-Path -LiteralPath $exe) -or -not (Test-Path -LiteralPath $config) -or (Get-ServiceInfo)) {
    Report 'preconditions' $false ('needs an elevated console, ' + $exe + ', ' + $config +
        ' and no service ' + $ServiceName + ' installed')
    exit 1
}
# Where the program will install itself: its own "ProgramFiles".
$expectedInstallDir = Join-Path (Get-ProgramFilesOf $exe) $ServiceName
Write-Host ('install folder expected: ' + $expectedInstallDir)

# ---- Ctrl+C at the installer's question: exit code 2 at once, nothing done ----
Check 'Ctrl+C at the installer''s question ends it with exit code 2' {
    if ($Host.Name -ne 'ConsoleHost') { return @($false, 'run the script in a console window, not ' + $Host.Name) }
    # The installer shares this console and reads its answer from it.
    $p = Start-Program $exe @('instalar') $false $null
    Start-Sleep -Seconds 5
    [Acceptance.Win32]::SetConsoleCtrlHandler([IntPtr]::Zero, $true) | Out-Null
    try {
        [Acceptance.Win32]::GenerateConsoleCtrlEvent(0, 0) | Out-Null
        $ended = $p.WaitForExit(10000)
        Start-Sleep -Milliseconds 500
    } finally {
        [Acceptance.Win32]::SetConsoleCtrlHandler([IntPtr]::Zero, $false) | Out-Null
    }
    if (-not $ended) { $p.Kill() }
    $out = $p.StandardOutput.ReadToEnd()
    if (-not $ended) { return @($false, "still running 10 s after Ctrl+C; output:`n" + $out) }
    $ok = $p.ExitCode -eq 2 -and $out.Contains('(S/N): ') -and -not $out.Contains('cancelada') -and -not (Get-ServiceInfo)
    return @($ok, ('exit code ' + $p.ExitCode + "; output:`n" + $out))
}

# ---- install ----
$installDir = $null
Check 'install: files copied into the expected folder, receiver reached, service running' {
    $r = Invoke-Program $exe @('instalar') 's'
    $m = [regex]::Match($r[1], 'Archivos copiados a ([^\r\n]+)')
    if ($m.Success) { $script:installDir = $m.Groups[1].Value.Trim() }
    $svc = Get-ServiceInfo
    $ok = $r[0] -eq 0 -and $r[1].Contains('Conexion con el receptor: OK') -and
          $r[1].Contains('Listo: el servicio TavroVestrano') -and $svc -and $svc.State -eq 'Running' -and
          $script:installDir -and $script:installDir.TrimEnd('\') -eq $expectedInstallDir.TrimEnd('\')
    return @($ok, ('exit code ' + $r[0] + ', installed into ' + $script:installDir + "; output:`n" + $r[1]))
}
if (-not $installDir) {
    Write-Host 'no install folder: the remaining checks need the installed service'
    exit $script:failures
}
$installedConfig = Join-Path $installDir 'config.ini'
$dataDir = Get-ConfigValue $installedConfig 'datos' 'datos'
$keyFile = Get-ConfigValue $installedConfig 'llave' 'certs\cliente.key'
$watchDir = (Get-ConfigValue $installedConfig 'carpeta' '').Replace('/', '\').TrimEnd('\')
[IO.Directory]::CreateDirectory($watchDir) | Out-Null

# ---- permissions: only SYSTEM and Administrators ----
Check ('private key readable by SYSTEM and Administrators only: ' + $keyFile) { Test-Private $keyFile $true }
Check ('data folder for SYSTEM and Administrators only: ' + $dataDir) { Test-Private $dataDir $true }

# ---- captures whose full path is 300 characters long: a BMP and a DICOM file ----
Check 'captures with a 300-character path delivered (BMP and DICOM)' {
    $stamp = 'largo-' + (Get-Date).Ticks
    $names = @(($stamp + '.bmp'), ($stamp + '.dcm'))
    $dir = $watchDir
    $made = @()
    $files = @()
    try {
        while (($dir.Length + 1 + $names[0].Length) -lt 300) {
            $n = [Math]::Min(100, 300 - $dir.Length - 1 - $names[0].Length - 1)
            if ($n -lt 1) { $n = 1 }
            $dir = $dir + '\' + ('d' * $n)
            if (-not [Acceptance.Win32]::CreateDirectoryW('\\?\' + $dir, [IntPtr]::Zero)) {
                return @($false, 'cannot make ' + $dir + ' (error ' + [Runtime.InteropServices.Marshal]::GetLastWin32Error() + ')')
            }
            $made += $dir
        }
        $detail = @()
        foreach ($name in $names) {
            $target = $dir + '\' + $name
            $tmp = [IO.Path]::Combine([IO.Path]::GetTempPath(), $name)
            if ($name.EndsWith('.bmp')) { New-Bmp $tmp } else { New-Dicom $tmp }
            $copied = [Acceptance.Win32]::CopyFileW($tmp, '\\?\' + $target, $false)
            $code = [Runtime.InteropServices.Marshal]::GetLastWin32Error()
            Remove-Item -LiteralPath $tmp
            if (-not $copied) { return @($false, 'cannot write ' + $target + ' (error ' + $code + ')') }
            $files += $target
        }
        $ok = $true
        foreach ($name in $names) {
            $state = Wait-Delivered $dataDir $name $DeliveryTimeout
            if ($state -ne 'ENVIADO') { $ok = $false }
            $detail += ($name + ': path length ' + ($dir.Length + 1 + $name.Length) + ', state ' + $state)
        }
        return @($ok, [string]::Join("`n", $detail))
    } finally {
        # Explorer on Windows 7 cannot remove such folders: the long form can.
        foreach ($f in $files) { [Acceptance.Win32]::DeleteFileW('\\?\' + $f) | Out-Null }
        for ($i = $made.Count - 1; $i -ge 0; $i--) {
            if (-not [Acceptance.Win32]::RemoveDirectoryW('\\?\' + $made[$i])) {
                Write-Host ('      could not remove ' + $made[$i])
            }
        }
    }
}

# estado.json inherits its entries from the data folder, as everything the
# agent writes there does.
Check 'state file for SYSTEM and Administrators only (entries inherited from the data folder)' {
    $state = Join-Path $dataDir 'estado.json'
    if (-not (Wait-Path $state 60)) { return @($false, $state + ' does not exist') }
    Test-Private $state $false
}

# ---- the DICOM reader: a capture that crashes a reader is refused, the service lives on ----
Check 'DICOM reader: a crafted capture refused, a good one delivered, the service alive' {
    $before = Get-ServiceInfo
    $stamp = (Get-Date).Ticks
    $bad = 'anidado-' + $stamp + '.dcm'
    $good = 'bueno-' + $stamp + '.dcm'
    New-NestedDicom (Join-Path $watchDir $bad) 100000
    New-Dicom (Join-Path $watchDir $good)
    $g = Wait-Final $dataDir $good $DeliveryTimeout
    $b = Wait-Final $dataDir $bad $DeliveryTimeout
    $svc = Get-ServiceInfo
    $ok = $g[0] -eq 'ENVIADO' -and $b[0] -eq 'FALLIDO' -and
          ([string]$b[1]).StartsWith('formato no soportado: DICOM ilegible') -and
          $svc.State -eq 'Running' -and $svc.ProcessId -eq $before.ProcessId
    $crashDialogs = @(Get-Process -Name WerFault -ErrorAction SilentlyContinue).Count
    return @($ok, ($good + ': ' + $g[0] + "`n" + $bad + ': ' + $b[0] + ' ' + $b[1] + "`n" +
                   'service ' + $svc.State + ', pid ' + $before.ProcessId + ' -> ' + $svc.ProcessId +
                   ', WerFault processes now: ' + $crashDialogs))
}

# ---- a refused receiver port: the connection test answers without waiting for its time-out ----
Check 'refused receiver port answered in under 10 s' {
    # The installed program run again from its own folder: nothing is copied,
    # the connection is tested with its config.ini (here naming a port nobody
    # listens on), and the service, which exists, is not touched. The running
    # service does not read config.ini again, which is put back at once.
    $listener = New-Object Net.Sockets.TcpListener([Net.IPAddress]::Loopback, 0)
    $listener.Start(); $port = $listener.LocalEndpoint.Port; $listener.Stop()
    $saved = [IO.File]::ReadAllBytes($installedConfig)
    $before = Get-ServiceInfo
    $text = New-Object Text.StringBuilder
    $copied = $null; $warned = $null
    try {
        Set-ConfigValue $installedConfig 'servidor' ('127.0.0.1:' + $port)
        $p = Start-Program (Join-Path $installDir $ExeName) @('instalar') $true $null
        $p.StandardInput.Write("s`n")
        $p.StandardInput.Close()
        while (($c = $p.StandardOutput.Read()) -ge 0) {
            [void]$text.Append([char]$c)
            if ($c -eq 10) {
                $s = $text.ToString()
                if (-not $copied -and $s.Contains('Archivos copiados a')) { $copied = Get-Date }
                if (-not $warned -and $s.Contains('AVISO: no se pudo conectar con el receptor:')) { $warned = Get-Date }
            }
        }
        $p.WaitForExit()
    } finally {
        [IO.File]::WriteAllBytes($installedConfig, $saved)
    }
    $out = $text.ToString()
    $svc = Get-ServiceInfo
    if (-not $copied -or -not $warned) { return @($false, "output:`n" + $out) }
    # Windows itself takes about 2 s to give up on a refused port (it tries
    # the connection again); the program's own bound is 30 s.
    $seconds = ($warned - $copied).TotalSeconds
    $ok = $seconds -lt 10 -and $p.ExitCode -eq 1 -and
          $out.Contains('ERROR: el servicio TavroVestrano ya existe') -and
          $svc.State -eq 'Running' -and $svc.ProcessId -eq $before.ProcessId
    return @($ok, ('refused after {0:N1} s, exit code {1}; output:' -f $seconds, $p.ExitCode) + "`n" + $out)
}

# ---- the service process killed: Windows restarts it after 60 s ----
function Wait-Restarted([int]$before, [datetime]$killed) {
    $deadline = $killed.AddSeconds(120)
    do {
        Start-Sleep -Seconds 1
        $svc = Get-ServiceInfo
    } while (-not ($svc.State -eq 'Running' -and $svc.ProcessId -ne 0 -and $svc.ProcessId -ne $before) -and
             (Get-Date) -lt $deadline)
    return $svc
}
Check 'service process killed, restarted after 60 s' {
    $before = (Get-ServiceInfo).ProcessId
    Stop-Process -Id $before -Force
    $killed = Get-Date
    $svc = Wait-Restarted $before $killed
    $seconds = ((Get-Date) - $killed).TotalSeconds
    $ok = $svc.State -eq 'Running' -and $svc.ProcessId -ne $before -and $seconds -ge 55
    return @($ok, ('pid {0} -> {1}, running again after {2:N0} s' -f $before, $svc.ProcessId, $seconds))
}
Check 'capture delivered by the restarted service' {
    $name = 'reinicio-' + (Get-Date).Ticks + '.bmp'
    New-Bmp (Join-Path $watchDir $name)
    $state = Wait-Delivered $dataDir $name $DeliveryTimeout
    return @(($state -eq 'ENVIADO'), ('state ' + $state))
}

# ---- estado.json held by a program that shares delete, then the agent killed in its next save ----
Check 'estado.json held open sharing delete during a save, the agent killed in the next save: all records kept' {
    # As an antivirus or indexer may open it: sharing read, write and delete.
    # Windows 7 and 8.1 then refuse to replace it and let it be deleted only
    # once the holder lets go; the save after that must not destroy the only
    # complete copy of the state. A large state makes that save take a while,
    # so that it can be caught and the agent killed while it writes.
    $state = Join-Path $dataDir 'estado.json'
    if (-not (Wait-Path $state 60)) { return @($false, $state + ' does not exist') }
    Stop-Service -Name $ServiceName
    $total = Add-MadeUpRecords $state $StateRecords
    $keys = Get-RecordKeys (Read-Shared $state)
    $complete = (Get-Item -LiteralPath $state).Length
    Start-Service -Name $ServiceName

    $nameA = 'retenido-' + (Get-Date).Ticks + '.bmp'
    $share = [IO.FileShare]::ReadWrite -bor [IO.FileShare]::Delete
    $held = [IO.File]::Open($state, [IO.FileMode]::Open, [IO.FileAccess]::Read, $share)
    $saveSeen = $false
    try {
        New-Bmp (Join-Path $watchDir $nameA)
        # A save was tried: its temporary file appeared beside the held one,
        # or (where Windows replaces a file held this way) the record is in.
        $deadline = (Get-Date).AddSeconds($DeliveryTimeout)
        for ($i = 0; -not $saveSeen -and (Get-Date) -lt $deadline; $i++) {
            if (@(Get-ChildItem -LiteralPath $dataDir -Force | Where-Object { $_.Name -like 'estado*' -and $_.Name -ne 'estado.json' }).Count -gt 0) {
                $saveSeen = $true
            } elseif ($i % 20 -eq 19 -and (Get-Record $dataDir $nameA)[0]) {
                $saveSeen = $true
            }
            Start-Sleep -Milliseconds 100
        }
        Start-Sleep -Seconds 5  # past the agent's own retries of the replacement
    } finally {
        $held.Close()
    }

    # The next save, caught while it writes a copy of the state (a file
    # beside estado.json made or cut short since the holder let go): the
    # agent is killed there. Sizes are asked of each file itself, as the
    # folder's listing may show a file being written with its old size.
    $atRelease = @{}
    foreach ($f in @(Get-ChildItem -LiteralPath $dataDir -Force | Where-Object { $_.Name -like 'estado*' })) {
        $atRelease[$f.Name] = $f.Length
    }
    $nameB = 'siguiente-' + (Get-Date).Ticks + '.bmp'
    New-Bmp (Join-Path $watchDir $nameB)
    $pidBefore = (Get-ServiceInfo).ProcessId
    $killed = $null
    $seen = ''
    $deadline = (Get-Date).AddSeconds($DeliveryTimeout)
    while (-not $killed -and (Get-Date) -lt $deadline) {
        $files = @(Get-ChildItem -LiteralPath $dataDir -Force | Where-Object { $_.Name -like 'estado*' })
        foreach ($f in $files) { $f.Refresh() }
        foreach ($f in $files) {
            $was = $atRelease[$f.Name]
            if ($f.Name -ne 'estado.json' -and $f.Exists -and $f.Length -lt 0.9 * $complete -and
                ($was -eq $null -or $was -ge 0.9 * $complete)) {
                Stop-Process -Id $pidBefore -Force
                $killed = Get-Date
                foreach ($g in $files) {
                    if ($g.Exists) { $seen += ('{0} {1} bytes; ' -f $g.Name, $g.Length) }
                }
                break
            }
        }
        Start-Sleep -Milliseconds 5
    }
    if (-not $killed) {
        return @($false, ('no save was seen writing after the holder let go (save tried while held: ' + $saveSeen +
                          '); no verdict: run again, or with a larger -StateRecords'))
    }
    $svc = Wait-Restarted $pidBefore $killed
    $b = Wait-Delivered $dataDir $nameB $DeliveryTimeout
    $a = Wait-Delivered $dataDir $nameA 10
    $after = @{}
    if (Test-Path -LiteralPath $state) { $after = Get-RecordKeys (Read-Shared $state) }
    $lost = 0
    foreach ($k in $keys.Keys) { if (-not $after.ContainsKey($k)) { $lost++ } }
    $ok = $saveSeen -and $lost -eq 0 -and $svc.State -eq 'Running' -and $a -eq 'ENVIADO' -and $b -eq 'ENVIADO'
    return @($ok, ('save tried while held: ' + $saveSeen + '; killed while saving: ' + $seen + "`n" +
                   'records before: ' + $keys.Count + ' (' + $total + ' counted), lost: ' + $lost +
                   '; service ' + $svc.State + '; ' + $nameA + ' ' + $a + ', ' + $nameB + ' ' + $b))
}

# ---- a data folder configured outside the install folder ----
$outsideData = Join-Path ($env:SystemDrive + '\') ('vestrano-datos-' + (Get-Date).Ticks)
Check ('data folder outside the install folder made private at the agent''s start: ' + $outsideData) {
    # Made beforehand as any folder is: it inherits the drive's entries
    # (Users may read there), and it already holds a file.
    New-Item -ItemType Directory -Path $outsideData | Out-Null
    $earlier = Join-Path $outsideData 'anterior.txt'
    [IO.File]::WriteAllText($earlier, 'escrito antes')
    $was = Test-Private $outsideData $true
    Stop-Service -Name $ServiceName
    Set-ConfigValue $installedConfig 'datos' $outsideData
    Start-Service -Name $ServiceName
    $script:dataDir = $outsideData
    if (-not (Wait-Path (Join-Path $outsideData 'vestrano.lock') 60)) {
        return @($false, 'the agent did not start on ' + $outsideData)
    }
    $folder = Test-Private $outsideData $true
    $file = Test-Private $earlier $false
    $ok = -not $was[0] -and $folder[0] -and $file[0]
    return @($ok, ("before the start:`n" + $was[1] + "`nafter:`n" + $folder[1] + "`n" + $file[1]))
}
Check 'capture delivered with the data folder outside the install folder' {
    $name = 'fuera-' + (Get-Date).Ticks + '.bmp'
    New-Bmp (Join-Path $watchDir $name)
    $state = Wait-Delivered $dataDir $name $DeliveryTimeout
    $spool = Join-Path $dataDir 'spool'
    $ok = $state -eq 'ENVIADO' -and (Test-Path -LiteralPath $spool) -and (Test-Private $spool $false)[0]
    return @($ok, ('state ' + $state + ', spool ' + $spool))
}

# ---- uninstall ----
Check 'uninstall: service removed, data kept' {
    $r = Invoke-Program (Join-Path $installDir $ExeName) @('desinstalar') ''
    Start-Sleep -Seconds 2
    $ok = $r[0] -eq 0 -and $r[1].Contains('Servicio desinstalado.') -and -not (Get-ServiceInfo) -and
          (Test-Path -LiteralPath (Join-Path $dataDir 'estado.json'))
    return @($ok, ('exit code ' + $r[0] + "; output:`n" + $r[1]))
}
if (Test-Path -LiteralPath $outsideData) {
    try { Remove-Item -LiteralPath $outsideData -Recurse -Force }
    catch { Write-Host ('could not remove ' + $outsideData + ': ' + $_.Exception.Message) }
}

Write-Host ''
Write-Host ('{0} check(s) failed' -f $script:failures)
exit $script:failures
