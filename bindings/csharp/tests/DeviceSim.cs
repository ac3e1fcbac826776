using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;

namespace Korrin.Tests
{
    // korrin-devicesim on a loopback address of its own (127.x.y.z, port
    // 8000: the port the library's network mode uses), so that tests can run
    // beside others.
    internal sealed class DeviceSim : IDisposable
    {
        private static readonly Random Random = new Random();
        private Process process;
        private readonly List<string> output = new List<string>();
        private readonly ManualResetEvent ready = new ManualResetEvent(false);

        public string Address { get; private set; }

        public static string RandomLoopbackAddress()
        {
            lock (Random)
                return string.Format("127.{0}.{1}.{2}", Random.Next(1, 255), Random.Next(0, 256), Random.Next(1, 255));
        }

        public DeviceSim(params string[] extra)
        {
            for (int attempt = 0; attempt < 20; ++attempt)
            {
                Address = RandomLoopbackAddress();
                if (StartAt(extra)) return;
            }
            throw new InvalidOperationException("korrin-devicesim found no free address: " + Output());
        }

        private bool StartAt(string[] extra)
        {
            var arguments = new List<string> { "--listen", Address + ":8000", "--scenario", Runner.Scenario };
            arguments.AddRange(extra);
            var info = new ProcessStartInfo(Runner.DeviceSimProgram, "\"" + string.Join("\" \"", arguments.ToArray()) + "\"")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            ready.Reset();
            process = new Process { StartInfo = info };
            DataReceivedEventHandler keep = (sender, e) =>
            {
                if (e.Data == null) return;
                lock (output) output.Add(e.Data);
                if (e.Data.StartsWith("korrin-devicesim: playing ") && e.Data.Contains("on " + Address + ":8000;")) ready.Set();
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
                    if (process.ExitCode == 3) return false;  // the address is taken
                    throw new InvalidOperationException("korrin-devicesim ended with " + process.ExitCode + ": " + Output());
                }
                if (clock.Elapsed > TimeSpan.FromSeconds(10))
                {
                    Dispose();
                    throw new InvalidOperationException("korrin-devicesim did not start: " + Output());
                }
            }
            return true;
        }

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
    }
}
