' A VBScript host of the registered component, as Windows' script host runs it:
'   cscript //nologo session.vbs PORT
' with a terminal (traxsim --model 10 --variant 100) listening on 127.0.0.1:PORT. Late-bound
' calls with the script's own types (Integer, Long, strings), a settings text written back into
' the script's variable, a script array for SendTrama, and the errors of bad arguments. The
' script host cannot sink events; the C++ host and traxctl --com test those. Exit code 0 when
' every check holds.
Option Explicit

Dim failures : failures = 0

Sub Check(what, got, want)
  If CStr(got) = CStr(want) Then
    WScript.Echo "ok   " & what
  Else
    WScript.Echo "FAIL " & what & ": got " & got & ", want " & want
    failures = failures + 1
  End If
End Sub

Dim port : port = CLng(WScript.Arguments(0))
Dim ctl : Set ctl = CreateObject("PrTRAXIUMctl.TRAXIUMctl")

Check "GetVersion without parentheses", ctl.GetVersion, "VER 3.85f"
Check "getversion in another case", ctl.getversion(), "VER 3.85f"
Check "a command without a link", ctl.TestNodeLink(), 1

Check "OpenPortTCP", ctl.OpenPortTCP("127.0.0.1", port), 0
Check "SetUpOrvantPlus", ctl.SetUpOrvantPlus(100), 0
Check "TestNodeLink queued", ctl.TestNodeLink(), 0
Check "GetCFG queued", ctl.GetCFG(), 0
Check "ActivateRelay queued", ctl.ActivateRelay(1, 20), 0
Check "WriteDisplay queued", ctl.WriteDisplay("Hello " & Chr(233)), 0
Check "UserNum queued", ctl.UserNum(), 0

' By reference: the method writes its default settings into the script's empty text (it
' answers 1 because a link is open).
Dim portNo : portNo = 1
Dim settings : settings = ""
Check "OpenPortCom with a link open", ctl.OpenPortCom(portNo, settings), 1
Check "settings written back", settings, "19200,n,8,1"
Check "port number left as it was", portNo, 1

' SetConfigOCX takes both by reference and keeps them.
Dim key : key = "PAR_RETRY_NUM"
Dim value : value = 3
Check "SetConfigOCX", ctl.SetConfigOCX(key, value), 0
Check "SetConfigOCX with an unknown key", ctl.SetConfigOCX("NO_SUCH_KEY", value), 1

' SendTrama with a script array: Arg(1) and Arg(2) are the two arguments.
Dim frameArgs(3)
frameArgs(0) = 0 : frameArgs(1) = &H12 : frameArgs(2) = &H34 : frameArgs(3) = 0
Dim opc : opc = &H7E
Dim na : na = 2
Check "SendTrama with a script array", ctl.SendTrama(opc, na, frameArgs), 0
Check "SendTrama with more arguments than the array", ctl.SendTrama(opc, 9, frameArgs), 11

' A value out of the method's range is ResultCode 11; a value that is no number is an error.
Check "relay 255 on Model 10, whose relays are 0 to 254", ctl.ActivateRelay(255, 1), 11
Check "a user id that is no hex text", ctl.UserAdd("xyz"), 11

On Error Resume Next
Dim r : r = ctl.ActivateRelay("abc", 1)
Dim mismatch : mismatch = Err.Number
Err.Clear
r = ctl.ActivateRelay(1000, 1)
Dim overflow : overflow = Err.Number
Err.Clear
r = ctl.ActivateRelay(1)
Dim missing : missing = Err.Number
Err.Clear
r = ctl.NoSuchMethod()
Dim unknown : unknown = Err.Number
Err.Clear
On Error GoTo 0
' VBScript reports DISP_E_TYPEMISMATCH as its error 13 (Type mismatch), DISP_E_OVERFLOW as 6
' (Overflow), DISP_E_PARAMNOTOPTIONAL as 449 and an unknown name as 438.
Check "type mismatch for a text that is no number", mismatch, 13
Check "overflow for 1000 as a Byte", overflow, 6
Check "a missing argument", missing, 449
Check "an unknown method", unknown, 438

ctl.ClosePort
Check "a command after ClosePort", ctl.TestNodeLink(), 1
Set ctl = Nothing

If failures > 0 Then
  WScript.Echo failures & " check(s) failed"
  WScript.Quit 1
End If
WScript.Echo "all checks passed"
WScript.Quit 0
