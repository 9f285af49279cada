<#
What only a real Windows shows: run by an administrator on a Windows VM
(7, 8.1, 10 and 11; 32-bit and 64-bit) after copying the i686 program and a
demo station folder to it. Windows PowerShell 2.0 or later, in a console
window (not the ISE: one check presses Ctrl+C).

The station folder holds tavro-vestrano.exe, a config.ini of an enrolled
station (its "servidor" a receiver that accepts it, its "carpeta" an absolute
folder) and the identity files that config.ini names. The service
TavroVestrano must not be installed yet. The script installs it, checks it and
uninstalls it again, printing PASS or FAIL per check; the exit code is the
number of failed checks.

    powershell -ExecutionPolicy Bypass -File acceptance.ps1 -Station C:\demo
#>
param(
    [Parameter(Mandatory = $true)][string]$Station,
    [int]$DeliveryTimeout = 240  # seconds for a capture to be delivered
)

$ErrorActionPreference = 'Stop'
$ServiceName = 'TavroVestrano'
$ExeName = 'tavro-vestrano.exe'
$script:failures = 0

if (-not ('Acceptance.Native' -as [type])) {
Add-Type -Namespace Acceptance -Name Native -MemberDefinition @'
[DllImport("kernel32.dll", SetLastError = true)]
public static extern bool SetConsoleCtrlHandler(IntPtr handler, bool add);
[DllImport("kernel32.dll", SetLastError = true)]
public static extern bool GenerateConsoleCtrlEvent(uint ctrlEvent, uint processGroup);
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern bool CreateDirectoryW(string path, IntPtr security);
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern bool CopyFileW(string from, string to, bool failIfExists);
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

# Runs a check; an exception inside it is its failure.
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

# Reads a file without keeping the program from replacing or deleting it.
function Read-Shared([string]$path) {
    $share = [IO.FileShare]::ReadWrite -bor [IO.FileShare]::Delete
    $fs = [IO.File]::Open($path, [IO.FileMode]::Open, [IO.FileAccess]::Read, $share)
    try { return (New-Object IO.StreamReader($fs, [Text.Encoding]::UTF8)).ReadToEnd() } finally { $fs.Close() }
}

# The state of the record of estado.json whose file name ends in $name, or $null.
function Get-RecordState([string]$dataDir, [string]$name) {
    $path = Join-Path $dataDir 'estado.json'
    if (-not (Test-Path -LiteralPath $path)) { return $null }
    $text = Read-Shared $path
    $pattern = '\{[^{}]*"file":\s*"[^"]*' + [regex]::Escape($name) + '"[^{}]*"state":\s*"([A-Z_]+)"'
    $m = [regex]::Match($text, $pattern)
    if ($m.Success) { return $m.Groups[1].Value }
    return $null
}

function Wait-Delivered([string]$dataDir, [string]$name, [int]$timeout) {
    $deadline = (Get-Date).AddSeconds($timeout)
    do {
        $state = $null
        try { $state = Get-RecordState $dataDir $name } catch { }
        if ($state -eq 'ENVIADO') { return $state }
        Start-Sleep -Seconds 2
    } while ((Get-Date) -lt $deadline)
    return $state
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

function Get-ServiceInfo {
    return Get-WmiObject Win32_Service -Filter ("Name='" + $ServiceName + "'")
}

# Allow entries of a file or folder for anyone but SYSTEM and Administrators,
# and whether its entries are protected from inheritance.
function Test-Private([string]$path) {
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
    $ok = ($others.Count -eq 0) -and $sec.AreAccessRulesProtected
    $detail = $icacls
    if ($others.Count -gt 0) { $detail += "`nalso allowed: " + [string]::Join(', ', $others) }
    if (-not $sec.AreAccessRulesProtected) { $detail += "`ninherits its parent's entries" }
    return @($ok, $detail)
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

# ---- Ctrl+C at the installer's question: exit code 2 at once, nothing done ----
Check 'Ctrl+C at the installer''s question ends it with exit code 2' {
    if ($Host.Name -ne 'ConsoleHost') { return @($false, 'run the script in a console window, not ' + $Host.Name) }
    # The installer shares this console and reads its answer from it.
    $p = Start-Program $exe @('instalar') $false $null
    Start-Sleep -Seconds 5
    [Acceptance.Native]::SetConsoleCtrlHandler([IntPtr]::Zero, $true) | Out-Null
    try {
        [Acceptance.Native]::GenerateConsoleCtrlEvent(0, 0) | Out-Null
        $ended = $p.WaitForExit(10000)
        Start-Sleep -Milliseconds 500
    } finally {
        [Acceptance.Native]::SetConsoleCtrlHandler([IntPtr]::Zero, $false) | Out-Null
    }
    if (-not $ended) { $p.Kill() }
    $out = $p.StandardOutput.ReadToEnd()
    if (-not $ended) { return @($false, "still running 10 s after Ctrl+C; output:`n" + $out) }
    $ok = $p.ExitCode -eq 2 -and $out.Contains('(S/N): ') -and -not $out.Contains('cancelada') -and -not (Get-ServiceInfo)
    return @($ok, ('exit code ' + $p.ExitCode + "; output:`n" + $out))
}

# ---- install ----
$installDir = $null
Check 'install: files copied, receiver reached, service running' {
    $r = Invoke-Program $exe @('instalar') 's'
    $m = [regex]::Match($r[1], 'Archivos copiados a ([^\r\n]+)')
    if ($m.Success) { $script:installDir = $m.Groups[1].Value.Trim() }
    $svc = Get-ServiceInfo
    $ok = $r[0] -eq 0 -and $r[1].Contains('Conexion con el receptor: OK') -and
          $r[1].Contains('Listo: el servicio TavroVestrano') -and $svc -and $svc.State -eq 'Running'
    return @($ok, ('exit code ' + $r[0] + "; output:`n" + $r[1]))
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
Check ('private key readable by SYSTEM and Administrators only: ' + $keyFile) { Test-Private $keyFile }
Check ('data folder for SYSTEM and Administrators only: ' + $dataDir) { Test-Private $dataDir }
Check 'state file for SYSTEM and Administrators only' {
    $deadline = (Get-Date).AddSeconds(60)
    $state = Join-Path $dataDir 'estado.json'
    while (-not (Test-Path -LiteralPath $state) -and (Get-Date) -lt $deadline) { Start-Sleep -Seconds 2 }
    Test-Private $state
}

# ---- a capture whose full path is 300 characters long ----
Check 'capture with a 300-character path delivered' {
    $name = 'largo-' + (Get-Date).Ticks + '.bmp'
    $dir = $watchDir
    while (($dir.Length + 1 + $name.Length) -lt 300) {
        $n = [Math]::Min(100, 300 - $dir.Length - 1 - $name.Length - 1)
        if ($n -lt 1) { $n = 1 }
        $dir = $dir + '\' + ('d' * $n)
        [Acceptance.Native]::CreateDirectoryW('\\?\' + $dir, [IntPtr]::Zero) | Out-Null
    }
    $target = $dir + '\' + $name
    $tmp = [IO.Path]::Combine([IO.Path]::GetTempPath(), $name)
    New-Bmp $tmp
    if (-not [Acceptance.Native]::CopyFileW($tmp, '\\?\' + $target, $false)) {
        return @($false, 'cannot write ' + $target + ' (error ' + [Runtime.InteropServices.Marshal]::GetLastWin32Error() + ')')
    }
    Remove-Item -LiteralPath $tmp
    $state = Wait-Delivered $dataDir $name $DeliveryTimeout
    return @(($state -eq 'ENVIADO'), ('path length ' + $target.Length + ', state ' + $state))
}

# ---- estado.json held open by another program while the agent saves ----
Check 'estado.json held open during a save: never missing, the change saved after' {
    $state = Join-Path $dataDir 'estado.json'
    $tmpState = $state + '.tmp'
    $name = 'retenido-' + (Get-Date).Ticks + '.bmp'
    # As an antivirus or indexer opens it: sharing read and write, not delete.
    $held = [IO.File]::Open($state, [IO.FileMode]::Open, [IO.FileAccess]::Read, [IO.FileShare]::ReadWrite)
    $missing = $false
    $saveSeen = $false
    try {
        New-Bmp (Join-Path $watchDir $name)
        $deadline = (Get-Date).AddSeconds($DeliveryTimeout)
        while ((Get-Date) -lt $deadline) {
            if (-not (Test-Path -LiteralPath $state)) { $missing = $true }
            if (Test-Path -LiteralPath $tmpState) { $saveSeen = $true; break }
            Start-Sleep -Milliseconds 200
        }
        # Held past the agent's own retries of the replacement.
        for ($i = 0; $i -lt 25; $i++) {
            if (-not (Test-Path -LiteralPath $state)) { $missing = $true }
            Start-Sleep -Milliseconds 200
        }
    } finally {
        $held.Close()
    }
    $result = Wait-Delivered $dataDir $name $DeliveryTimeout
    $svc = Get-ServiceInfo
    $ok = $saveSeen -and -not $missing -and $result -eq 'ENVIADO' -and $svc.State -eq 'Running'
    return @($ok, ('save attempted while held: ' + $saveSeen + ', estado.json missing at some point: ' +
                   $missing + ', record ' + $result + ', service ' + $svc.State))
}

# ---- a refused receiver port: the connection check answers in under 2 s ----
Check 'refused receiver port answered in under 2 s' {
    # A copy of the station whose receiver is a port nobody listens on,
    # installed into a folder of its own ("ProgramFiles" of the child); the
    # service exists already, so the copy's installer stops there.
    $scratch = Join-Path ([IO.Path]::GetTempPath()) ('vestrano-rechazo-' + (Get-Date).Ticks)
    $src = Join-Path $scratch 'estacion'
    New-Item -ItemType Directory -Path $src | Out-Null
    Copy-Item -Path (Join-Path $Station '*') -Destination $src -Recurse
    $listener = New-Object Net.Sockets.TcpListener([Net.IPAddress]::Loopback, 0)
    $listener.Start(); $port = $listener.LocalEndpoint.Port; $listener.Stop()
    $cfg = Join-Path $src 'config.ini'
    $lines = @()
    foreach ($line in [IO.File]::ReadAllLines($cfg)) {
        if ($line -notmatch '^\s*servidor\s*=') { $lines += $line }
    }
    $lines += 'servidor = 127.0.0.1:' + $port
    [IO.File]::WriteAllLines($cfg, $lines)

    $p = Start-Program (Join-Path $src $ExeName) @('instalar') $true @{ 'ProgramFiles' = $scratch }
    $p.StandardInput.Write("s`n")
    $p.StandardInput.Close()
    $text = New-Object Text.StringBuilder
    $copied = $null; $warned = $null
    while (($c = $p.StandardOutput.Read()) -ge 0) {
        [void]$text.Append([char]$c)
        if ($c -eq 10) {
            $s = $text.ToString()
            if (-not $copied -and $s.Contains('Archivos copiados a')) { $copied = Get-Date }
            if (-not $warned -and $s.Contains('AVISO: no se pudo conectar con el receptor:')) { $warned = Get-Date }
        }
    }
    $p.WaitForExit()
    Remove-Item -LiteralPath $scratch -Recurse -Force -ErrorAction SilentlyContinue
    if (-not $copied -or -not $warned) { return @($false, "output:`n" + $text.ToString()) }
    $seconds = ($warned - $copied).TotalSeconds
    return @(($seconds -lt 2), ('refused after {0:N1} s; output:' -f $seconds) + "`n" + $text.ToString())
}

# ---- the service process killed: Windows restarts it after 60 s ----
Check 'service process killed, restarted after 60 s' {
    $before = (Get-ServiceInfo).ProcessId
    Stop-Process -Id $before -Force
    $killed = Get-Date
    $deadline = $killed.AddSeconds(120)
    do {
        Start-Sleep -Seconds 1
        $svc = Get-ServiceInfo
    } while (-not ($svc.State -eq 'Running' -and $svc.ProcessId -ne 0 -and $svc.ProcessId -ne $before) -and
             (Get-Date) -lt $deadline)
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

# ---- uninstall ----
Check 'uninstall: service removed, data kept' {
    $r = Invoke-Program (Join-Path $installDir $ExeName) @('desinstalar') ''
    Start-Sleep -Seconds 2
    $ok = $r[0] -eq 0 -and $r[1].Contains('Servicio desinstalado.') -and -not (Get-ServiceInfo) -and
          (Test-Path -LiteralPath (Join-Path $dataDir 'estado.json'))
    return @($ok, ('exit code ' + $r[0] + "; output:`n" + $r[1]))
}

Write-Host ''
Write-Host ('{0} check(s) failed' -f $script:failures)
exit $script:failures
