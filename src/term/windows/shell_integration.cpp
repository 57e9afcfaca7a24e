#include "term/windows/shell_integration.hpp"

#include <cstdint>

#include "pure/base64.hpp"

namespace tolvarin::term::windows {
namespace {

// Written with LF here; integration_script() gives it with CR LF, as PowerShell on Windows
// expects its scripts.
constexpr std::string_view kScriptLf =
    R"PS(# Tolvarin shell integration: prompt, command and input marks for the terminal view.
if ((Test-Path variable:global:__TolvarinShellIntegrationState) -and $global:__TolvarinShellIntegrationState.Installed) { return }
if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') { return }

$__tolvSavedPrompt = Get-Item function:Prompt -ErrorAction SilentlyContinue
if ($null -ne $__tolvSavedPrompt) {
    $__tolvSavedPrompt = $__tolvSavedPrompt.ScriptBlock
} else {
    $__tolvSavedPrompt = { "PS $($executionContext.SessionState.Path.CurrentLocation)$('>' * ($nestedPromptLevel + 1)) " }
}
$global:__TolvarinShellIntegrationState = @{
    Installed = $true
    OriginalPrompt = $__tolvSavedPrompt
    OriginalPSConsoleHostReadLine = $null
    IsInExecution = $false
    Sequence = 0
    QueryId = 0
    ClearId = 0
    LayoutId = 0
    InputBridge = $false
    SubmittedInput = $null
    SuppressNextPrompt = $false
}
Remove-Variable -Name __tolvSavedPrompt -ErrorAction SilentlyContinue

function global:__TolvarinEncode($Value) {
    if ($null -eq $Value) { $Value = '' }
    $b64 = [Convert]::ToBase64String([Text.Encoding]::UTF8.GetBytes([string]$Value))
    return $b64.TrimEnd('=').Replace('+', '-').Replace('/', '_')
}

function global:__TolvarinWriteEvent([string]$Body) {
    if ($Body.Length -gt 65500) { return }
    $s = $global:__TolvarinShellIntegrationState
    $s.Sequence = $s.Sequence + 1
    $seq = $s.Sequence
    $index = 0
    for ($at = 0; $at -lt $Body.Length; $at += 120) {
        $part = $Body.Substring($at, [Math]::Min(120, $Body.Length - $at))
        $last = if ($at + 120 -ge $Body.Length) { 1 } else { 0 }
        [Console]::Write("$([char]27)]6973;Tolv;v=1;Fragment;$seq;$index;$last;$part$([char]7)")
        $index++
    }
}

function global:__TolvarinDirectory {
    $loc = $executionContext.SessionState.Path.CurrentLocation
    if ($loc.Provider.Name -eq 'FileSystem') { return $loc.ProviderPath }
    return ''
}

function global:Prompt {
    $code = if ($?) { 0 } else { 1 }
    $s = $global:__TolvarinShellIntegrationState
    if ($s.IsInExecution) {
        $s.IsInExecution = $false
        __TolvarinWriteEvent ("CommandEnd;$code;" + (__TolvarinEncode (__TolvarinDirectory)))
    }
    if ($s.SuppressNextPrompt) {
        $s.SuppressNextPrompt = $false
        return ' '
    }
    [Console]::Write("$([char]27)]133;PS$([char]7)")
    if ($code -eq 1) { Write-Error -Message 'failure' -ErrorAction Ignore }
    return (& $s.OriginalPrompt) + "$([char]27)]133;PE$([char]7)"
}

if (-not (Get-Module PSReadLine)) { Import-Module PSReadLine -ErrorAction SilentlyContinue }

if ((Get-Module PSReadLine) -and (Test-Path function:PSConsoleHostReadLine)) {
    $s = $global:__TolvarinShellIntegrationState
    $s.OriginalPSConsoleHostReadLine = (Get-Item function:PSConsoleHostReadLine).ScriptBlock
    try {
        $chords = 'Ctrl+F8', 'Ctrl+F9', 'Ctrl+F10', 'Ctrl+F11', 'Ctrl+F12'
        $bound = Get-PSReadLineKeyHandler -Bound | Where-Object { $chords -contains $_.Key }
        if ((Get-PSReadLineOption).EditMode -ne 'Vi' -and -not $bound) {
            Set-PSReadLineKeyHandler -Chord 'Ctrl+F12' -ScriptBlock {
                $line = $null; $cursor = 0
                [Microsoft.PowerShell.PSConsoleReadLine]::GetBufferState([ref]$line, [ref]$cursor)
                $st = $global:__TolvarinShellIntegrationState
                $st.QueryId = $st.QueryId + 1
                $isCommand = 0
                if ($line.TrimStart().StartsWith('$')) {
                    $isCommand = 1
                } else {
                    $tokens = $null; $errors = $null
                    $ast = [Management.Automation.Language.Parser]::ParseInput($line, [ref]$tokens, [ref]$errors)
                    $first = $ast.Find({ $args[0] -is [Management.Automation.Language.CommandAst] }, $true)
                    if ($first) {
                        $name = $first.GetCommandName()
                        if ($name -and (Get-Command $name -ErrorAction SilentlyContinue)) { $isCommand = 1 }
                    }
                }
                __TolvarinWriteEvent ("Input;$($st.QueryId);$cursor;$isCommand;" + (__TolvarinEncode $line))
            }
            Set-PSReadLineKeyHandler -Chord 'Ctrl+F11' -ScriptBlock {
                $line = $null; $cursor = 0
                [Microsoft.PowerShell.PSConsoleReadLine]::GetBufferState([ref]$line, [ref]$cursor)
                [Microsoft.PowerShell.PSConsoleReadLine]::Replace(0, $line.Length, '')
                $st = $global:__TolvarinShellIntegrationState
                $st.ClearId = $st.ClearId + 1
                [Microsoft.PowerShell.PSConsoleReadLine]::AcceptLine()
            }
            Set-PSReadLineKeyHandler -Chord 'Ctrl+F8' -ScriptBlock {
                $line = $null; $cursor = 0
                [Microsoft.PowerShell.PSConsoleReadLine]::GetBufferState([ref]$line, [ref]$cursor)
                [Microsoft.PowerShell.PSConsoleReadLine]::Replace(0, $line.Length, '')
                $st = $global:__TolvarinShellIntegrationState
                $st.SubmittedInput = @{ Text = $line; Column = [Console]::CursorLeft }
                $st.ClearId = $st.ClearId + 1
                [Microsoft.PowerShell.PSConsoleReadLine]::AcceptLine()
            }
            Set-PSReadLineKeyHandler -Chord 'Ctrl+F10' -ScriptBlock {
                [Console]::Write("`r`n")
                $st = $global:__TolvarinShellIntegrationState
                $st.LayoutId = $st.LayoutId + 1
                __TolvarinWriteEvent "Layout;$($st.LayoutId)"
            }
            Set-PSReadLineKeyHandler -Chord 'Ctrl+F9' -ScriptBlock {
                [Microsoft.PowerShell.PSConsoleReadLine]::InvokePrompt($null, [Console]::CursorTop)
                $st = $global:__TolvarinShellIntegrationState
                $st.LayoutId = $st.LayoutId + 1
                __TolvarinWriteEvent "Layout;$($st.LayoutId)"
            }
            $s.InputBridge = $true
        }
    } catch {
        $s.InputBridge = $false
    }
    Remove-Variable -Name s -ErrorAction SilentlyContinue

    function global:PSConsoleHostReadLine {
        $st = $global:__TolvarinShellIntegrationState
        if ($st.InputBridge) {
            $word = if ($PSVersionTable.PSVersion.Major -ge 7) { 'pwsh' } else { 'powershell' }
            __TolvarinWriteEvent ("Ready;$word;$($st.ClearId);" + (__TolvarinEncode (__TolvarinDirectory)))
        }
        $line = & $st.OriginalPSConsoleHostReadLine
        if ($null -ne $st.SubmittedInput) {
            $submitted = $st.SubmittedInput
            $st.SubmittedInput = $null
            $text = [regex]::Replace([string]$submitted.Text, '[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]', '')
            $text = [regex]::Replace($text, "`r`n|`r|`n", "`r`n")
            [Console]::SetCursorPosition($submitted.Column, [Math]::Max(0, [Console]::CursorTop - 1))
            [Console]::Write($text + "`r`n")
            $st.SuppressNextPrompt = $true
            return ''
        }
        if (-not [string]::IsNullOrWhiteSpace($line)) {
            $st.IsInExecution = $true
            __TolvarinWriteEvent ("CommandStart;" + (__TolvarinEncode $line))
        }
        return $line
    }
}
)PS";

std::string with_crlf(std::string_view lf) {
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    for (const char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

std::string_view integration_script() {
    static const std::string script = with_crlf(kScriptLf);
    return script;
}

std::vector<std::string> powershell_arguments() {
    std::string_view script = integration_script();
    if (script.starts_with("\xEF\xBB\xBF")) script.remove_prefix(3);
    // The script is ASCII: each character is one UTF-16 unit, low byte first.
    std::string utf16;
    utf16.reserve(script.size() * 2);
    for (const char c : script) {
        utf16 += c;
        utf16 += '\0';
    }
    return {"-NoExit", "-EncodedCommand", util::base64_encode(utf16)};
}

}  // namespace tolvarin::term::windows
