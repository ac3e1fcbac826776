using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Net;
using System.Text;
using System.Threading;

namespace Korrin.Testing
{
    /// <summary>The simulator refused a control call; the message is the simulator's.</summary>
    public class ControlException : Exception
    {
        /// <summary>The HTTP status of the refusal (400, 408, 415, ...).</summary>
        public int Status { get; private set; }

        public ControlException(string message, int status) : base(message)
        {
            Status = status;
        }
    }

    /// <summary>A device as a control message names it: a Korrin.Device, sent by its name, or the name
    /// itself ("headset", "controller0", "controller1"). There is no conversion from a number: the
    /// control API refuses numbers, since the library numbers the devices 1 to 3 and the replies' pose
    /// records 0 to 2.</summary>
    public struct ControlDevice
    {
        public string Name { get; }

        private ControlDevice(string name)
        {
            Name = name;
        }

        public static implicit operator ControlDevice(string name) { return new ControlDevice(name); }
        public static implicit operator ControlDevice(Device device) { return new ControlDevice(Inputs.ControlName(device)); }

        public override string ToString() { return Name; }
    }

    /// <summary>
    /// korrin-devicesim on a free loopback address (127.x.y.z, port 8000, the port the library's
    /// network mode uses) with its HTTP control API (docs/CONTROL.md), ended on Dispose.
    /// Each control method sends one message and returns the number of the first reply that
    /// carries the change; WaitServed(n) returns once a host has taken that reply. Devices go by
    /// Korrin.Device or by name ("headset", "controller0", "controller1"), inputs by name or id
    /// ("trigger" or 17).
    /// </summary>
    public sealed class Simulator : IDisposable
    {
        private const int DevicePort = 8000;
        private const int ExitListen = 3;  // the simulator's status when the address is taken
        private static readonly Random Random = new Random();

        private Process process;
        private readonly List<string> output = new List<string>();
        private readonly ManualResetEvent ready = new ManualResetEvent(false);

        /// <summary>The loopback address the simulator listens on, port 8000: give it to Session.Start.</summary>
        public string Address { get; private set; }
        /// <summary>"http://IP:PORT/api/"</summary>
        public string ControlUrl { get; private set; }

        /// <param name="scenario">a scenario file, or null for the built-in scenario</param>
        /// <param name="recording">a recording to replay instead (--replay)</param>
        /// <param name="stepped">the clock stands still and moves only by Step</param>
        /// <param name="faults">planned faults, e.g. {"hang": 0.1, "hang_ms": 50} (--fault-hang 0.1 --hang-ms 50): hang, reset,
        /// close_early, pieces (shares of exchanges) and hang_ms, piece_delay_ms, pause_at, pause_for, seed</param>
        /// <param name="program">the simulator to run; else KORRIN_DEVICESIM, beside the library, on PATH</param>
        /// <param name="arguments">further command-line arguments</param>
        public Simulator(string scenario = null, string recording = null, bool stepped = false,
                         IDictionary<string, double> faults = null, string program = null, string[] arguments = null)
        {
            if (scenario != null && recording != null) throw new ArgumentException("give a scenario or a recording, not both");
            var command = new List<string>();
            if (stepped) command.Add("--stepped");
            if (scenario != null) command.AddRange(new[] { "--scenario", scenario });
            if (recording != null) command.AddRange(new[] { "--replay", recording });
            if (faults != null)
            {
                var shares = new[] { "hang", "reset", "close-early", "pieces" };
                var settings = new[] { "hang-ms", "piece-delay-ms", "pause-at", "pause-for", "seed" };
                foreach (var fault in faults)
                {
                    string key = fault.Key.Replace('_', '-');
                    string value = fault.Value.ToString("R", CultureInfo.InvariantCulture);
                    if (Array.IndexOf(shares, key) >= 0) command.AddRange(new[] { "--fault-" + key, value });
                    else if (Array.IndexOf(settings, key) >= 0) command.AddRange(new[] { "--" + key, value });
                    else throw new ArgumentException("unknown fault setting \"" + fault.Key + "\" (known: hang, reset, close_early, pieces, hang_ms, piece_delay_ms, pause_at, pause_for, seed)");
                }
            }
            if (arguments != null) command.AddRange(arguments);
            foreach (string owned in new[] { "--listen", "--control", "-q", "--quiet" })
                if (command.Contains(owned)) throw new ArgumentException("the Simulator chooses its addresses and reads its output: no " + owned);
            string path = FindDeviceSim(program);
            for (int attempt = 0; attempt < 20; ++attempt)
            {
                Address = RandomLoopbackAddress();
                if (StartAt(path, command)) return;
            }
            throw new InvalidOperationException("korrin-devicesim found no free loopback address: " + Output());
        }

        // 127.x.y.z, of the 16 million loopback addresses: two simulators (or
        // a test that wants an address with nobody on it) rarely meet.
        internal static string RandomLoopbackAddress()
        {
            lock (Random)
                return string.Format("127.{0}.{1}.{2}", Random.Next(1, 255), Random.Next(0, 256), Random.Next(1, 255));
        }

        /// <summary>The simulator to run: program, else KORRIN_DEVICESIM, else beside the library, else along PATH.</summary>
        public static string FindDeviceSim(string program = null)
        {
            program = program ?? Environment.GetEnvironmentVariable("KORRIN_DEVICESIM");
            if (!string.IsNullOrEmpty(program))
            {
                if (!File.Exists(program)) throw new FileNotFoundException("korrin-devicesim not found at " + program, program);
                return program;
            }
            var names = Path.DirectorySeparatorChar == '\\' ? new[] { "korrin-devicesim.exe" } : new[] { "korrin-devicesim" };
            var places = new List<string>();
            string library = Environment.GetEnvironmentVariable("KORRIN_LIBRARY");
            if (!string.IsNullOrEmpty(library)) places.Add(Path.GetDirectoryName(Path.GetFullPath(library)));
            places.Add(Path.GetDirectoryName(typeof(Simulator).Assembly.Location));
            places.AddRange((Environment.GetEnvironmentVariable("PATH") ?? "").Split(Path.PathSeparator));
            foreach (string place in places)
            {
                if (string.IsNullOrEmpty(place)) continue;
                foreach (string name in names)
                {
                    string candidate = Path.Combine(place, name);
                    if (File.Exists(candidate)) return candidate;
                }
            }
            throw new FileNotFoundException("korrin-devicesim is neither beside the library nor on PATH; set KORRIN_DEVICESIM to its path");
        }

        private bool StartAt(string program, List<string> command)
        {
            var arguments = new List<string> { "--listen", Address + ":" + DevicePort, "--control", Address + ":0" };
            arguments.AddRange(command);
            var info = new ProcessStartInfo(program, "\"" + string.Join("\" \"", arguments.ToArray()) + "\"")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            ready.Reset();
            ControlUrl = null;
            lock (output) output.Clear();
            process = new Process { StartInfo = info };
            const string controlLine = "korrin-devicesim: control API at ";
            DataReceivedEventHandler keep = (sender, e) =>
            {
                if (e.Data == null) return;
                lock (output) output.Add(e.Data);
                if (e.Data.StartsWith(controlLine)) ControlUrl = e.Data.Substring(controlLine.Length);
                if (e.Data.StartsWith("korrin-devicesim: playing ") && e.Data.Contains("on " + Address + ":" + DevicePort + ";") &&
                    ControlUrl != null)
                    ready.Set();
            };
            process.OutputDataReceived += keep;
            process.ErrorDataReceived += keep;
            process.Start();
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
            var clock = Stopwatch.StartNew();
            while (!ready.WaitOne(10))
            {
                if (process.HasExited)
                {
                    int status = process.ExitCode;
                    process.Dispose();
                    process = null;
                    if (status == ExitListen) return false;
                    throw new InvalidOperationException("korrin-devicesim ended with " + status + ": " + Output());
                }
                if (clock.Elapsed > TimeSpan.FromSeconds(10))
                {
                    Dispose();
                    throw new InvalidOperationException("korrin-devicesim did not start within 10 s: " + Output());
                }
            }
            return true;
        }

        /// <summary>The simulator's output so far, one line each.</summary>
        public string Output()
        {
            lock (output) return string.Join("\n", output.ToArray());
        }

        public void Dispose()
        {
            if (process == null) return;
            try
            {
                if (!process.HasExited) process.Kill();
                process.WaitForExit(5000);
            }
            catch (InvalidOperationException)
            {
            }
            process.Dispose();
            process = null;
        }

        // --- the control API ---------------------------------------------------

        private string Request(string method, string path, string body, TimeSpan timeout)
        {
            if (process == null || ControlUrl == null) throw new ObjectDisposedException("Simulator", "the simulator is not running");
            var request = (HttpWebRequest)WebRequest.Create(ControlUrl.Substring(0, ControlUrl.Length - "/api/".Length) + path);
            request.Method = method;
            request.Timeout = (int)timeout.TotalMilliseconds;
            request.ReadWriteTimeout = (int)timeout.TotalMilliseconds;
            request.Proxy = null;  // a proxy from the environment must not see loopback requests
            request.KeepAlive = false;
            if (body != null)
            {
                byte[] bytes = Encoding.UTF8.GetBytes(body);
                request.ContentType = "application/json";
                request.ContentLength = bytes.Length;
                using (var stream = request.GetRequestStream()) stream.Write(bytes, 0, bytes.Length);
            }
            HttpWebResponse response;
            try
            {
                response = (HttpWebResponse)request.GetResponse();
            }
            catch (WebException e)
            {
                response = e.Response as HttpWebResponse;
                if (response == null) throw;
            }
            using (response)
            using (var reader = new StreamReader(response.GetResponseStream(), Encoding.UTF8))
            {
                string text = reader.ReadToEnd();
                int status = (int)response.StatusCode;
                if (status == 200) return text;
                object error = null;
                var answer = Json.Parse(text) as IDictionary<string, object>;
                if (answer != null) answer.TryGetValue("error", out error);
                throw new ControlException(error as string ?? text.Trim(), status);
            }
        }

        private long Post(string json)
        {
            var answer = (IDictionary<string, object>)Json.Parse(Request("POST", "/api/control", json, TimeSpan.FromSeconds(10)));
            return Convert.ToInt64(answer["served"], CultureInfo.InvariantCulture);
        }

        /// <summary>Sends one control message, as JSON text; returns the served count.</summary>
        public long Control(string json) { return Post(json); }

        /// <summary>The state served now (GET /api/state), as JSON text in the monitor's shape.</summary>
        public string StateJson() { return Request("GET", "/api/state", null, TimeSpan.FromSeconds(10)); }

        /// <summary>The state served now, parsed: objects as IDictionary&lt;string, object&gt;, arrays as
        /// IList&lt;object&gt;, numbers as double.</summary>
        public IDictionary<string, object> State() { return (IDictionary<string, object>)Json.Parse(StateJson()); }

        /// <summary>Returns once a host has taken reply n; ControlException with status 408 after the timeout.</summary>
        public void WaitServed(long n, double timeoutSeconds = 1.0)
        {
            long milliseconds = Math.Max(0, (long)Math.Round(timeoutSeconds * 1000));
            Request("POST", "/api/wait", "{\"served\":" + n + ",\"timeoutMs\":" + milliseconds + "}",
                    TimeSpan.FromMilliseconds(milliseconds + 10000));
        }

        /// <summary>Holds the pose: position {x, y, z} in metres, and orientation {w, x, y, z} or euler
        /// {yaw, pitch, roll} in degrees (neither: looking forward).</summary>
        public long SetPose(ControlDevice device, double[] position, double[] orientation = null, double[] euler = null)
        {
            if (orientation != null && euler != null) throw new ArgumentException("give orientation or euler, not both");
            var m = Message("pose", device).Add("position", position);
            if (orientation != null) m.Add("quaternion", orientation);
            if (euler != null) m.Add("euler", euler);
            return Post(m.ToString());
        }

        public long ReleasePose(ControlDevice device) { return Post(Message("release", device).Add("what", "pose").ToString()); }

        /// <summary>Holds a controller's input pressed; input is a name ("trigger") or an id (17).</summary>
        public long Press(ControlDevice device, object input, bool pressed = true)
        {
            return Post(Message("button", device).Add("input", input).Add("value", pressed).ToString());
        }

        /// <summary>Hands a controller's input back to the scenario.</summary>
        public long Release(ControlDevice device, object input)
        {
            return Post(Message("release", device).Add("what", "button").Add("input", input).ToString());
        }

        public long Touch(ControlDevice device, object input, bool on)
        {
            return Post(Message("touch", device).Add("input", input).Add("value", on).ToString());
        }

        public long SetAxis(ControlDevice device, object input, double x, double y)
        {
            return Post(Message("axis", device).Add("input", input).Add("value", new[] { x, y }).ToString());
        }

        public long SetConnected(ControlDevice device, bool on) { return Post(Message("connected", device).Add("value", on).ToString()); }
        public long SetBattery(ControlDevice device, double percent) { return Post(Message("battery", device).Add("value", percent).ToString()); }
        public long SetDof(ControlDevice device, int dof) { return Post(Message("dof", device).Add("value", dof).ToString()); }

        /// <summary>Queues one event with up to 28 payload bytes.</summary>
        public long SendEvent(int type, byte[] payload = null)
        {
            var hex = new StringBuilder();
            foreach (byte b in payload ?? new byte[0]) hex.Append(b.ToString("x2", CultureInfo.InvariantCulture));
            return Post(new JsonObject().Add("type", "event").Add("eventType", type).Add("payloadHex", hex.ToString()).ToString());
        }

        /// <summary>Switches a fault on or off for every exchange: hang, reset, pieces or pause.</summary>
        public long Fault(string kind, bool on = true)
        {
            return Post(new JsonObject().Add("type", "fault").Add("fault", kind).Add("on", on).ToString());
        }

        public long Pause() { return Playback("pause"); }
        public long Resume() { return Playback("resume"); }
        public long Seek(double time) { return Post(new JsonObject().Add("type", "playback").Add("action", "seek").Add("time", time).ToString()); }

        /// <summary>Moves the (paused) clock on by seconds; the events on the way are sent.</summary>
        public long Step(double seconds) { return Post(new JsonObject().Add("type", "step").Add("seconds", seconds).ToString()); }

        public long ReleaseAll() { return Post(new JsonObject().Add("type", "release").Add("what", "all").ToString()); }

        private long Playback(string action) { return Post(new JsonObject().Add("type", "playback").Add("action", action).ToString()); }

        private static JsonObject Message(string type, ControlDevice device) { return new JsonObject().Add("type", type).Add("device", device.Name); }

        // A JSON object written field by field: the messages are small and flat.
        private sealed class JsonObject
        {
            private readonly StringBuilder text = new StringBuilder();

            public JsonObject Add(string name, object value)
            {
                text.Append(text.Length == 0 ? "{" : ",").Append(Json.Quote(name)).Append(':').Append(Json.Write(value));
                return this;
            }

            public override string ToString() { return text.Length == 0 ? "{}" : text + "}"; }
        }
    }

    // The little JSON the control API needs: writing flat values, reading its answers.
    internal static class Json
    {
        public static string Quote(string s)
        {
            var b = new StringBuilder("\"");
            foreach (char c in s)
            {
                if (c == '"' || c == '\\') b.Append('\\').Append(c);
                else if (c < ' ') b.AppendFormat(CultureInfo.InvariantCulture, "\\u{0:x4}", (int)c);
                else b.Append(c);
            }
            return b.Append('"').ToString();
        }

        public static string Write(object value)
        {
            if (value == null) return "null";
            if (value is string) return Quote((string)value);
            if (value is bool) return (bool)value ? "true" : "false";
            if (value is double || value is float)
            {
                double d = Convert.ToDouble(value, CultureInfo.InvariantCulture);
                // Not a number the simulator can take: sent as null, which it refuses by name.
                return double.IsNaN(d) || double.IsInfinity(d) ? "null" : d.ToString("R", CultureInfo.InvariantCulture);
            }
            if (value is int || value is long) return Convert.ToInt64(value, CultureInfo.InvariantCulture).ToString(CultureInfo.InvariantCulture);
            var list = value as System.Collections.IEnumerable;
            if (list != null)
            {
                var items = new List<string>();
                foreach (object item in list) items.Add(Write(item));
                return "[" + string.Join(",", items.ToArray()) + "]";
            }
            throw new ArgumentException("can't send a " + value.GetType().Name + " as JSON");
        }

        public static object Parse(string text)
        {
            int at = 0;
            try
            {
                object value = Value(text, ref at);
                Space(text, ref at);
                return at == text.Length ? value : null;
            }
            catch (FormatException)
            {
                return null;
            }
            catch (IndexOutOfRangeException)
            {
                return null;
            }
        }

        private static void Space(string s, ref int at)
        {
            while (at < s.Length && char.IsWhiteSpace(s[at])) ++at;
        }

        private static object Value(string s, ref int at)
        {
            Space(s, ref at);
            char c = s[at];
            if (c == '{')
            {
                var o = new Dictionary<string, object>();
                ++at;
                Space(s, ref at);
                if (s[at] == '}') { ++at; return o; }
                for (;;)
                {
                    Space(s, ref at);
                    string key = (string)Value(s, ref at);
                    Space(s, ref at);
                    if (s[at++] != ':') throw new FormatException();
                    o[key] = Value(s, ref at);
                    Space(s, ref at);
                    char next = s[at++];
                    if (next == '}') return o;
                    if (next != ',') throw new FormatException();
                }
            }
            if (c == '[')
            {
                var a = new List<object>();
                ++at;
                Space(s, ref at);
                if (s[at] == ']') { ++at; return a; }
                for (;;)
                {
                    a.Add(Value(s, ref at));
                    Space(s, ref at);
                    char next = s[at++];
                    if (next == ']') return a;
                    if (next != ',') throw new FormatException();
                }
            }
            if (c == '"')
            {
                var b = new StringBuilder();
                ++at;
                while (s[at] != '"')
                {
                    char d = s[at++];
                    if (d != '\\') { b.Append(d); continue; }
                    char e = s[at++];
                    switch (e)
                    {
                        case 'n': b.Append('\n'); break;
                        case 't': b.Append('\t'); break;
                        case 'r': b.Append('\r'); break;
                        case 'b': b.Append('\b'); break;
                        case 'f': b.Append('\f'); break;
                        case 'u': b.Append((char)int.Parse(s.Substring(at, 4), NumberStyles.HexNumber, CultureInfo.InvariantCulture)); at += 4; break;
                        default: b.Append(e); break;
                    }
                }
                ++at;
                return b.ToString();
            }
            if (string.CompareOrdinal(s, at, "true", 0, 4) == 0) { at += 4; return true; }
            if (string.CompareOrdinal(s, at, "false", 0, 5) == 0) { at += 5; return false; }
            if (string.CompareOrdinal(s, at, "null", 0, 4) == 0) { at += 4; return null; }
            int start = at;
            while (at < s.Length && "+-0123456789.eE".IndexOf(s[at]) >= 0) ++at;
            if (at == start) throw new FormatException();
            return double.Parse(s.Substring(start, at - start), NumberStyles.Float, CultureInfo.InvariantCulture);
        }
    }
}
