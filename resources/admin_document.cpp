/*
 * Supplies the built-in administration document, a wxWidgets XRC resource with one resizable
 * dialog, two popup menus for the log and power buttons, and a closing script object. The dialog's
 * notebook has network, wireless and system pages. The script turns what the user enters into
 * shell commands, runs them on the server with RemoteExec and writes the replies into the controls
 * and the status line. Quote wraps a value in single quotes and rewrites each ' as '\'', so it's
 * becomes 'it'\''s'. The text is kept with bare line feeds and converted to CRLF once, on the
 * first call.
 */
#include "resources/admin_document.h"

#include <string>

namespace tavlink {
namespace {

// Kept with plain line ends here; the document itself has CRLF.
constexpr const char* kAdminDocumentLines = R"xrc(<?xml version="1.0" encoding="UTF-8"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.3.0.1">
  <object class="wxDialog" name="AdminDialog">
    <title>Server administration</title>
    <style>wxDEFAULT_DIALOG_STYLE|wxRESIZE_BORDER</style>
    <size>560,480</size>
    <object class="wxBoxSizer">
      <orient>wxVERTICAL</orient>
      <object class="sizeritem">
        <option>1</option>
        <flag>wxALL|wxEXPAND</flag>
        <border>6</border>
        <object class="wxNotebook" name="Pages">
          <object class="notebookpage">
            <label>Network</label>
            <object class="wxPanel" name="NetworkPanel">
              <object class="wxFlexGridSizer">
                <cols>2</cols>
                <vgap>4</vgap>
                <hgap>8</hgap>
                <growablecols>1</growablecols>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Interface</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxChoice" name="NetInterface"/>
                </object>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Addressing</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <object class="wxRadioBox" name="NetMode">
                    <content>
                      <item>Automatic (DHCP)</item>
                      <item>Fixed address</item>
                    </content>
                    <selection>0</selection>
                    <dimension>2</dimension>
                  </object>
                </object>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Address/prefix</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxTextCtrl" name="NetAddress"/>
                </object>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Gateway</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxTextCtrl" name="NetGateway"/>
                </object>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Name server</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxTextCtrl" name="NetDns"/>
                </object>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Current state</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxTextCtrl" name="NetState">
                    <style>wxTE_MULTILINE|wxTE_READONLY</style>
                    <size>-1,90</size>
                  </object>
                </object>
                <object class="spacer"/>
                <object class="sizeritem">
                  <flag>wxALIGN_RIGHT</flag>
                  <object class="wxButton" name="NetApply">
                    <label>Apply network settings</label>
                  </object>
                </object>
              </object>
            </object>
          </object>
          <object class="notebookpage">
            <label>Wireless</label>
            <object class="wxPanel" name="WirelessPanel">
              <object class="wxFlexGridSizer">
                <cols>2</cols>
                <vgap>4</vgap>
                <hgap>8</hgap>
                <growablecols>1</growablecols>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Enabled</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <object class="wxCheckBox" name="WifiEnabled">
                    <label>Use the wireless interface</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Network name</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxComboBox" name="WifiSsid"/>
                </object>
                <object class="sizeritem">
                  <object class="wxStaticText">
                    <label>Passphrase</label>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxEXPAND</flag>
                  <object class="wxTextCtrl" name="WifiKey">
                    <style>wxTE_PASSWORD</style>
                  </object>
                </object>
                <object class="spacer"/>
                <object class="sizeritem">
                  <object class="wxBoxSizer">
                    <orient>wxHORIZONTAL</orient>
                    <object class="sizeritem">
                      <object class="wxButton" name="WifiScan">
                        <label>Look for networks</label>
                      </object>
                    </object>
                    <object class="sizeritem">
                      <flag>wxLEFT</flag>
                      <border>6</border>
                      <object class="wxButton" name="WifiApply">
                        <label>Apply wireless settings</label>
                      </object>
                    </object>
                  </object>
                </object>
              </object>
            </object>
          </object>
          <object class="notebookpage">
            <label>System</label>
            <object class="wxPanel" name="SystemPanel">
              <object class="wxBoxSizer">
                <orient>wxVERTICAL</orient>
                <object class="sizeritem">
                  <flag>wxALL|wxEXPAND</flag>
                  <border>4</border>
                  <object class="wxStaticBoxSizer">
                    <label>Firmware</label>
                    <orient>wxHORIZONTAL</orient>
                    <object class="sizeritem">
                      <option>1</option>
                      <flag>wxEXPAND</flag>
                      <object class="wxTextCtrl" name="FirmwareUrl">
                        <hint>Address of the firmware image</hint>
                      </object>
                    </object>
                    <object class="sizeritem">
                      <flag>wxLEFT</flag>
                      <border>6</border>
                      <object class="wxButton" name="FirmwareUpdate">
                        <label>Update</label>
                      </object>
                    </object>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxALL|wxEXPAND</flag>
                  <border>4</border>
                  <object class="wxStaticBoxSizer">
                    <label>Administration password</label>
                    <orient>wxHORIZONTAL</orient>
                    <object class="sizeritem">
                      <option>1</option>
                      <object class="wxTextCtrl" name="AdminPassword1">
                        <style>wxTE_PASSWORD</style>
                        <hint>New password</hint>
                      </object>
                    </object>
                    <object class="sizeritem">
                      <option>1</option>
                      <flag>wxLEFT</flag>
                      <border>6</border>
                      <object class="wxTextCtrl" name="AdminPassword2">
                        <style>wxTE_PASSWORD</style>
                        <hint>Repeat it</hint>
                      </object>
                    </object>
                    <object class="sizeritem">
                      <flag>wxLEFT</flag>
                      <border>6</border>
                      <object class="wxButton" name="AdminPasswordSet">
                        <label>Change</label>
                      </object>
                    </object>
                  </object>
                </object>
                <object class="sizeritem">
                  <flag>wxALL|wxEXPAND</flag>
                  <border>4</border>
                  <object class="wxStaticBoxSizer">
                    <label>Access and maintenance</label>
                    <orient>wxVERTICAL</orient>
                    <object class="sizeritem">
                      <object class="wxCheckBox" name="SshEnabled">
                        <label>Allow logins over SSH</label>
                      </object>
                    </object>
                    <object class="sizeritem">
                      <flag>wxTOP</flag>
                      <border>6</border>
                      <object class="wxBoxSizer">
                        <orient>wxHORIZONTAL</orient>
                        <object class="sizeritem">
                          <object class="wxButton" name="LogButton">
                            <label>Server log...</label>
                          </object>
                        </object>
                        <object class="sizeritem">
                          <flag>wxLEFT</flag>
                          <border>6</border>
                          <object class="wxButton" name="PowerButton">
                            <label>Restart or reset...</label>
                          </object>
                        </object>
                      </object>
                    </object>
                  </object>
                </object>
              </object>
            </object>
          </object>
        </object>
      </object>
      <object class="sizeritem">
        <flag>wxLEFT|wxRIGHT|wxEXPAND</flag>
        <border>6</border>
        <object class="wxStaticText" name="StatusLine">
          <label>Connected.</label>
        </object>
      </object>
      <object class="sizeritem">
        <flag>wxALL|wxALIGN_RIGHT</flag>
        <border>6</border>
        <object class="wxButton" name="wxID_CLOSE">
          <label>Close</label>
        </object>
      </object>
    </object>
  </object>
  <object class="wxMenu" name="LogMenu">
    <object class="wxMenuItem" name="LogShow">
      <label>Show the latest lines</label>
    </object>
    <object class="wxMenuItem" name="LogSave">
      <label>Save the log on the server</label>
    </object>
  </object>
  <object class="wxMenu" name="PowerMenu">
    <object class="wxMenuItem" name="PowerReboot">
      <label>Restart the host</label>
    </object>
    <object class="separator"/>
    <object class="wxMenuItem" name="PowerDefaults">
      <label>Return the network settings to their defaults</label>
    </object>
  </object>
  <object class="script" name="script"><![CDATA[
// Event functions of AdminDialog. RemoteExec(command, callback, tag) runs a
// shell command on the server and later calls callback(output, tag);
// SetAdminPassword(text) changes the administration password.

var lastLogFile = "";

// Every value typed into the dialog reaches the shell as one quoted word.
function Quote(text) {
    return "'" + String(text).split("'").join("'\\''") + "'";
}

function Status(text) {
    Control("StatusLine").SetLabel(text);
}

function Lines(text) {
    var out = [];
    var parts = String(text).split("\n");
    for (var i = 0; i < parts.length; i++) {
        if (parts[i].length > 0) out.push(parts[i]);
    }
    return out;
}

function OnInitDialog() {
    Status("Reading the server's settings...");
    RemoteExec("ls /sys/class/net | grep -v '^lo$'", "OnInterfaces", "");
    RemoteExec("if command -v systemctl >/dev/null 2>&1; then systemctl is-enabled ssh 2>/dev/null; " +
               "elif [ -x /etc/init.d/dropbear ]; then /etc/init.d/dropbear enabled && echo enabled; fi",
               "OnSshState", "");
}

function OnInterfaces(output, tag) {
    var names = Lines(output);
    var choice = Control("NetInterface");
    choice.Clear();
    for (var i = 0; i < names.length; i++) choice.Append(names[i]);
    if (names.length > 0) {
        choice.SetSelection(0);
        OnNetInterface();
    }
    Status("Ready.");
}

function SelectedInterface() {
    return Control("NetInterface").GetStringSelection();
}

function OnNetInterface() {
    var name = SelectedInterface();
    if (name == "") return;
    RemoteExec("ip -o addr show dev " + Quote(name) + "; ip route show default dev " + Quote(name) +
               "; grep '^nameserver' /etc/resolv.conf", "OnNetState", name);
}

function OnNetState(output, tag) {
    if (tag != SelectedInterface()) return;
    Control("NetState").SetValue(output);
}

function OnNetMode() {
    var fixed = Control("NetMode").GetSelection() == 1;
    Control("NetAddress").Enable(fixed);
    Control("NetGateway").Enable(fixed);
    Control("NetDns").Enable(fixed);
}

function OnNetApply() {
    var name = SelectedInterface();
    if (name == "") return;
    var command;
    if (Control("NetMode").GetSelection() == 0) {
        command = "ip addr flush dev " + Quote(name) + " && (udhcpc -n -q -i " + Quote(name) +
                  " || dhclient " + Quote(name) + ")";
    } else {
        var address = Control("NetAddress").GetValue();
        var gateway = Control("NetGateway").GetValue();
        var dns = Control("NetDns").GetValue();
        if (address == "") {
            Status("Give an address with its prefix, such as 192.168.1.20/24.");
            return;
        }
        command = "ip addr flush dev " + Quote(name) + " && ip addr add " + Quote(address) + " dev " + Quote(name);
        if (gateway != "") command += " && ip route replace default via " + Quote(gateway);
        if (dns != "") command += " && printf 'nameserver %s\\n' " + Quote(dns) + " > /etc/resolv.conf";
    }
    Status("Applying the network settings...");
    RemoteExec(command + " 2>&1; echo result=$?", "OnNetApplied", name);
}

function OnNetApplied(output, tag) {
    Status(output.indexOf("result=0") >= 0 ? "Network settings applied." : "The network change failed: " + output);
    OnNetInterface();
}

function OnWifiScan() {
    Status("Looking for wireless networks...");
    RemoteExec("for d in $(ls /sys/class/net); do [ -d /sys/class/net/$d/wireless ] && iw dev $d scan 2>/dev/null; " +
               "done | sed -n 's/^[[:space:]]*SSID: //p' | sort -u", "OnWifiList", "");
}

function OnWifiList(output, tag) {
    var names = Lines(output);
    var box = Control("WifiSsid");
    box.Clear();
    for (var i = 0; i < names.length; i++) box.Append(names[i]);
    Status(names.length + " wireless networks found.");
}

function OnWifiApply() {
    var file = "/etc/wpa_supplicant/wpa_supplicant.conf";
    var command;
    if (!Control("WifiEnabled").GetValue()) {
        command = "killall wpa_supplicant 2>/dev/null; true";
    } else {
        var ssid = Control("WifiSsid").GetValue();
        var key = Control("WifiKey").GetValue();
        if (ssid == "") {
            Status("Choose a wireless network first.");
            return;
        }
        command = "mkdir -p /etc/wpa_supplicant && wpa_passphrase " + Quote(ssid) + " " + Quote(key) +
                  " > " + file + ".new && mv " + file + ".new " + file + " && chmod 600 " + file +
                  " && (wpa_cli reconfigure || true)";
    }
    Status("Applying the wireless settings...");
    RemoteExec(command + " 2>&1; echo result=$?", "OnWifiApplied", "");
}

function OnWifiApplied(output, tag) {
    Status(output.indexOf("result=0") >= 0 ? "Wireless settings applied." : "The wireless change failed: " + output);
}

function OnFirmwareUpdate() {
    var url = Control("FirmwareUrl").GetValue();
    if (url == "") {
        Status("Give the address of a firmware image.");
        return;
    }
    if (!Confirm("The host installs the image and restarts. Go on?")) return;
    Status("Fetching the firmware image...");
    RemoteExec("cd /tmp && rm -f fw.img && (wget -q -O fw.img " + Quote(url) + " || curl -fsSL -o fw.img " +
               Quote(url) + ") && if command -v sysupgrade >/dev/null 2>&1; then sysupgrade -T fw.img && " +
               "(sysupgrade fw.img >/dev/null 2>&1 &) && echo started; else echo no-updater; fi",
               "OnFirmwareStarted", "");
}

function OnFirmwareStarted(output, tag) {
    if (output.indexOf("started") >= 0) Status("The update is running; the host restarts when it is done.");
    else if (output.indexOf("no-updater") >= 0) Status("This host has no firmware updater.");
    else Status("The firmware image could not be fetched or checked.");
}

function OnAdminPasswordSet() {
    var first = Control("AdminPassword1").GetValue();
    var second = Control("AdminPassword2").GetValue();
    if (first != second) {
        Status("The two passwords differ.");
        return;
    }
    if (first.length < 1 || first.length > 56) {
        Status("A password has 1 to 56 characters.");
        return;
    }
    SetAdminPassword(first);
    Control("AdminPassword1").SetValue("");
    Control("AdminPassword2").SetValue("");
    Status("Administration password changed; use it from now on.");
}

function OnSshState(output, tag) {
    Control("SshEnabled").SetValue(output.indexOf("enabled") >= 0);
}

function OnSshEnabled() {
    var on = Control("SshEnabled").GetValue();
    var command;
    if (on) {
        command = "if command -v systemctl >/dev/null 2>&1; then systemctl enable --now ssh; " +
                  "else /etc/init.d/dropbear enable && /etc/init.d/dropbear start; fi";
    } else {
        command = "if command -v systemctl >/dev/null 2>&1; then systemctl disable --now ssh; " +
                  "else /etc/init.d/dropbear stop; /etc/init.d/dropbear disable; fi";
    }
    RemoteExec(command + " >/dev/null 2>&1; echo result=$?", "OnSshChanged", on ? "on" : "off");
}

function OnSshChanged(output, tag) {
    var done = output.indexOf("result=0") >= 0;
    Status(done ? "SSH logins are now " + tag + "." : "SSH could not be switched " + tag + ".");
    if (!done) Control("SshEnabled").SetValue(tag != "on");
}

function OnLogButton() {
    PopupMenu("LogMenu");
}

function LogCommand() {
    return "(logread 2>/dev/null || journalctl -q -n 400 -t tavlinkd 2>/dev/null || " +
           "grep -h tavlinkd /var/log/syslog /var/log/messages 2>/dev/null) | tail -n 400";
}

function OnLogShow() {
    RemoteExec(LogCommand(), "OnLogShown", "");
}

function OnLogShown(output, tag) {
    ShowText("Server log", output);
}

function OnLogSave() {
    RemoteExec("f=/tmp/tavlinkd-$(date +%Y%m%d-%H%M%S).log; " + LogCommand() + " > $f && echo $f",
               "OnLogSaved", "");
}

function OnLogSaved(output, tag) {
    lastLogFile = Lines(output)[0] || "";
    Status(lastLogFile != "" ? "Log saved on the server as " + lastLogFile + "." : "The log could not be saved.");
}

function OnPowerButton() {
    PopupMenu("PowerMenu");
}

function OnPowerReboot() {
    if (!Confirm("Restart the host now? Every client loses its devices until it is back.")) return;
    Status("The host is restarting.");
    RemoteExec("(sleep 2; reboot) >/dev/null 2>&1 &", "OnPowerDone", "reboot");
}

function OnPowerDefaults() {
    if (!Confirm("Return every interface to automatic addressing?")) return;
    RemoteExec("for d in $(ls /sys/class/net | grep -v '^lo$'); do ip addr flush dev $d; " +
               "(udhcpc -n -q -i $d || dhclient $d) >/dev/null 2>&1; done; echo result=$?",
               "OnPowerDone", "defaults");
}

function OnPowerDone(output, tag) {
    if (tag == "defaults") {
        Status("Network settings returned to automatic addressing.");
        OnNetInterface();
    }
}
]]></object>
</resource>
)xrc";

// Copies text and puts a carriage return before every line feed, so the result is the input length
// plus one byte per '\n'; for example "a\nb" (3 bytes) becomes "a\r\nb" (4 bytes). The input must
// be non-null, NUL-terminated and hold bare line feeds only, since a "\r\n" already present would
// come out as "\r\r\n". Every other byte is copied unchanged, because only the single byte '\n' is
// tested. This includes each byte of a multi-byte UTF-8 sequence.
std::string withCrlf(const char* text) {
    // Starts empty, so an empty input gives an empty string.
    std::string out;
    // Ends at the first NUL, which for a string literal is its terminator.
    for (const char* p = text; *p; ++p) {
        // The '\r' is appended before the '\n' it belongs to, which gives the CR LF order;
        // swapping these two steps would give LF CR.
        if (*p == '\n') out += '\r';
        out += *p;
    }
    return out;
}

}  // namespace

// The script passes the interface name as the tag on the network page. OnNetState drops a reply
// whose tag is no longer the selected interface, so a late answer for an earlier choice does not
// overwrite the state box. Apply commands end with 2>&1; echo result=$?, and their callbacks look
// for result=0 in the output. OnSshChanged sets the checkbox to the opposite of its tag when that
// text is missing. OnPowerDone acts only on the tag defaults. The wireless disable path ends in
// true, so its reply always contains result=0.
std::string_view builtInAdminDocument() {
    // A function-local static is built on the first call only, and C++ runs that initialization
    // once even if several threads call together; later calls skip the conversion.
    static const std::string document = withCrlf(kAdminDocumentLines);
    // The view points into the static string, so it stays valid for the rest of the program and
    // the caller needs no copy; it carries the CRLF text, one byte longer per line than
    // kAdminDocumentLines.
    return document;
}

}  // namespace tavlink
