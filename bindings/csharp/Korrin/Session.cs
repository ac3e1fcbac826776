using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Text;
using System.Threading;

namespace Korrin
{
    /// <summary>
    /// A session with the device, from <see cref="Start"/> or <see cref="StartUsb"/> until
    /// <see cref="Dispose"/>. The library serves one session per process at a time: starting a
    /// second while one is open fails with code 2. The queries may be called from any thread.
    /// </summary>
    public sealed class Session : IDisposable
    {
        /// <summary>How long <see cref="Poses(int)"/> waits for the records of a newly asked-for origin.</summary>
        public static readonly TimeSpan DefaultOriginTimeout = TimeSpan.FromSeconds(1);

        private static readonly object OriginGate = new object();
        // The origin the library was last asked for. The library keeps it for
        // the whole process and across sessions (0 at load), so this does too.
        private static int requestedOrigin;
        private static Session open;

        private int disposed;

        /// <summary>The device's address, or null for a session over USB.</summary>
        public string Address { get; private set; }

        private Session(string address)
        {
            Address = address;
        }

        /// <summary>Starts a session with the device at an IPv4 address (port 8000).</summary>
        /// <exception cref="StartException">The library's start-up failed; see its Code.</exception>
        public static Session Start(string address)
        {
            if (address == null) throw new ArgumentNullException("address");
            // The library reads the text only up to a NUL and would take
            // "10.0.0.1\0anything" for 10.0.0.1.
            foreach (char c in address)
            {
                if (c == '\0' || c > 127) throw new StartException(5, StartException.Explain(5, address));
            }
            var text = Encoding.ASCII.GetBytes(address + "\0");
            return Begin(NativeMethods.ModeNetwork, text, address);
        }

        /// <summary>Starts a session over USB, through the Android debug bridge (adb on the PATH).</summary>
        /// <exception cref="StartException">The library's start-up failed; see its Code.</exception>
        public static Session StartUsb()
        {
            return Begin(NativeMethods.ModeUsb, null, null);
        }

        private static Session Begin(int mode, byte[] address, string text)
        {
            RecordLayout.Check();
            Library.HookUnload();
            int code = NativeMethods.KRN_Init_S(mode, address);
            if (code != NativeMethods.InitOk) throw new StartException(code, StartException.Explain(code, text));
            var session = new Session(text);
            Volatile.Write(ref open, session);
            return session;
        }

        internal static void EndOpen()
        {
            var session = Interlocked.Exchange(ref open, null);
            if (session != null) session.Dispose();
        }

        /// <summary>Ends the session; the library's thread winds down by itself. Harmless when repeated.</summary>
        public void Dispose()
        {
            if (Interlocked.Exchange(ref disposed, 1) != 0) return;
            Interlocked.CompareExchange(ref open, null, this);
            NativeMethods.KRN_Quit_S();
        }

        private void CheckOpen()
        {
            if (Volatile.Read(ref disposed) != 0) throw new ObjectDisposedException("Korrin.Session");
        }

        /// <summary>The three pose records made for <paramref name="origin"/>; null where a record was made for another origin.</summary>
        public Pose[] Poses(int origin)
        {
            return Poses(origin, DefaultOriginTimeout);
        }

        /// <summary>
        /// The three pose records made for <paramref name="origin"/>; null where a record was made for
        /// another origin. The first request for an origin other than the one last asked for only tells
        /// the device; this then waits, up to <paramref name="timeout"/>, for a reply that carries
        /// records of the new origin (usually 10-20 ms), and gives all null if none came.
        /// </summary>
        public Pose[] Poses(int origin, TimeSpan timeout)
        {
            CheckOpen();
            if (timeout < TimeSpan.Zero) throw new ArgumentOutOfRangeException("timeout");
            var clock = Stopwatch.StartNew();
            bool changing;
            Pose[] found;
            lock (OriginGate)
            {
                changing = origin != requestedOrigin;
                found = CopyPoses(origin);
                requestedOrigin = origin;
            }
            while (changing && Array.TrueForAll(found, p => p == null) && clock.Elapsed < timeout)
            {
                Thread.Sleep(1);
                found = CopyPoses(origin);
            }
            return found;
        }

        private static Pose[] CopyPoses(int origin)
        {
            var records = new PoseRecord[NativeMethods.PoseCount];
            // A copied element brings its own origin; these marks show which were not copied.
            for (int i = 0; i < records.Length; ++i) records[i].originModel = origin ^ 1;
            NativeMethods.KRN_GetSyncPose_S(origin, records, (uint)records.Length);
            var poses = new Pose[records.Length];
            for (int i = 0; i < records.Length; ++i)
            {
                if (records[i].originModel == origin) poses[i] = new Pose(records[i].poseMatrix.ToArray(), origin);
            }
            return poses;
        }

        /// <summary>Whether a controller input (ids 0-9, 16, 17) is pressed.</summary>
        public bool Button(Device device, int inputId)
        {
            CheckOpen();
            return NativeMethods.KRN_GetInputButtonState_S((int)device, inputId) != 0;
        }

        /// <summary>Whether a controller input, by the simulator's name ("trigger"), is pressed.</summary>
        public bool Button(Device device, string input) { return Button(device, Inputs.Id(input)); }

        /// <summary>Whether a controller input (ids 16, 17) is touched.</summary>
        public bool Touch(Device device, int inputId)
        {
            CheckOpen();
            return NativeMethods.KRN_GetInputTouchState_S((int)device, inputId) != 0;
        }

        /// <summary>Whether a controller input, by name ("thumbstick", "trigger"), is touched.</summary>
        public bool Touch(Device device, string input) { return Touch(device, Inputs.Id(input)); }

        /// <summary>The analog axis of a controller input (ids 16, 17).</summary>
        public AxisValue Axis(Device device, int inputId)
        {
            CheckOpen();
            return NativeMethods.KRN_GetInputAnalogAxis_S((int)device, inputId);
        }

        /// <summary>The analog axis of a controller input, by name ("thumbstick", "trigger").</summary>
        public AxisValue Axis(Device device, string input) { return Axis(device, Inputs.Id(input)); }

        /// <summary>Whether the device reports itself connected.</summary>
        public bool Connected(Device device)
        {
            CheckOpen();
            return NativeMethods.KRN_IsDeviceConnected_S((int)device) != 0;
        }

        /// <summary>The device's degree of freedom, as the device reports it.</summary>
        public int Dof(Device device)
        {
            CheckOpen();
            return NativeMethods.KRN_GetDegreeOfFreedom_S((int)device);
        }

        /// <summary>The device's battery level, as the device reports it.</summary>
        public float Battery(Device device)
        {
            CheckOpen();
            return NativeMethods.KRN_GetDeviceBatteryPercentage_S((int)device);
        }

        private static readonly byte[] RenderModelNameKey = Encoding.ASCII.GetBytes(NativeMethods.KeyRenderModelName + "\0");

        /// <summary>A controller's render model name; "" for the headset.</summary>
        public string RenderModelName(Device device)
        {
            CheckOpen();
            var buffer = new byte[NativeMethods.NameBufferSize];
            uint length = NativeMethods.KRN_GetParameters_S((int)device, RenderModelNameKey, buffer, (uint)buffer.Length);
            return Encoding.UTF8.GetString(buffer, 0, (int)Math.Min(length, (uint)buffer.Length - 1));
        }

        /// <summary>Takes every queued event, oldest first, and empties the queue.</summary>
        public IEnumerable<Event> Events()
        {
            CheckOpen();
            var taken = new List<Event>();
            EventRecord record;
            while (NativeMethods.KRN_PollEventQueue_S(out record) != 0) taken.Add(new Event(record.type, record.PayloadBytes()));
            return taken;
        }
    }
}
