using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using Korrin.Testing;

namespace Korrin.Tests
{
    // Sessions against the simulator playing bindings/testdata/fixed_scenario.json.
    internal static class SessionTests
    {
        // A simulator and a session with it. Afterwards the simulator goes
        // first, so that no new events come, and the queue is emptied: what
        // is left would come out first in the next test's session.
        internal static void WithSession(Action<Session, Simulator> body)
        {
            using (var sim = StartSimulator())
            {
                var session = Session.Start(sim.Address);
                try
                {
                    body(session, sim);
                }
                finally
                {
                    sim.Dispose();
                    Thread.Sleep(20);
                    try
                    {
                        session.Events();
                    }
                    catch (ObjectDisposedException)
                    {
                    }
                    session.Dispose();
                }
            }
        }

        // korrin-devicesim of this build playing the fixed scenario, through
        // the binding's own launcher.
        internal static Simulator StartSimulator()
        {
            return new Simulator(Runner.Scenario, program: Runner.DeviceSimProgram);
        }

        private static float[] Translation(Pose pose)
        {
            return new[] { pose.Matrix[3], pose.Matrix[7], pose.Matrix[11] };
        }

        [Test]
        private static void StatusInputsAndNamesAreTheScenarios()
        {
            WithSession((s, sim) =>
            {
                var devices = new[] { Device.Headset, Device.Controller0, Device.Controller1 };
                Assert.Sequence(new[] { true, true, false }, devices.Select(s.Connected), "connected");
                Assert.Sequence(new[] { 6, 3, 6 }, devices.Select(s.Dof), "degree of freedom");
                Assert.Sequence(new[] { 77.5f, 50f, 12.25f }, devices.Select(s.Battery), "battery");
                Assert.True(s.Button(Device.Controller0, 17), "button 17 (a stored 2)");
                Assert.True(s.Button(Device.Controller0, 4), "button 4");
                Assert.True(!s.Button(Device.Controller1, 17), "controller 1 button 17");
                Assert.True(s.Touch(Device.Controller0, 16) && !s.Touch(Device.Controller0, 17), "touch");
                var axis = s.Axis(Device.Controller0, 16);
                Assert.Equal(0.25f, axis.X, "axis x");
                Assert.Equal(-0.5f, axis.Y, "axis y");
                axis = s.Axis(Device.Controller1, 17);
                Assert.True(axis.X == -1f && axis.Y == 1f, "controller 1 axis 17: " + axis);
                Assert.Equal("binding_left", s.RenderModelName(Device.Controller0), "name");
                // A full 32-byte field has no terminator: all 32 characters.
                Assert.Equal("a_name_of_thirty_two_characters_", s.RenderModelName(Device.Controller1), "full name");
            });
        }

        [Test]
        private static void WhatNamesNothingGivesTheZeroValues()
        {
            WithSession((s, sim) =>
            {
                foreach (var device in new[] { Device.Headset, (Device)0, (Device)4, (Device)(-1) })
                {
                    Assert.True(!s.Button(device, 17) && !s.Touch(device, 17), "inputs of " + device);
                    var axis = s.Axis(device, 16);
                    Assert.True(axis.X == 0 && axis.Y == 0, "axis of " + device);
                    Assert.Equal("", s.RenderModelName(device), "name of " + device);
                }
                foreach (var device in new[] { (Device)0, (Device)4, (Device)(-1) })
                    Assert.True(!s.Connected(device) && s.Dof(device) == 0 && s.Battery(device) == 0, "status of " + device);
                foreach (var id in new[] { 10, 15, 18, 256 + 17, -1 })
                    Assert.True(!s.Button(Device.Controller0, id) && !s.Touch(Device.Controller0, id), "input " + id);
            });
        }

        [Test]
        private static void PosesOfOrigin0ComeAtOnce()
        {
            WithSession((s, sim) =>
            {
                var poses = s.Poses(0, TimeSpan.Zero);
                Assert.Equal(3, poses.Length, "count");
                Assert.Sequence(new[] { 0, 0, 0 }, poses.Select(p => p.Origin), "origins");
                Assert.Sequence(new[] { 0.1f, 0.2f, -0.3f }, Translation(poses[0]), "headset");
                Assert.Sequence(new[] { -0.25f, -0.5f, -0.75f }, Translation(poses[1]), "controller 0");
                Assert.Sequence(new[] { 1f, 1f, 1f, 1f }, new[] { 0, 5, 10, 15 }.Select(i => poses[0].Matrix[i]), "no turn");
            });
        }

        [Test]
        private static void ANewOriginWaitsForItsRecordsAndSwitchingBackDoesToo()
        {
            WithSession((s, sim) =>
            {
                Assert.Equal(0, s.Poses(0)[0].Origin, "origin 0");
                var lifted = s.Poses(1, TimeSpan.FromSeconds(5));
                Assert.Sequence(new[] { 1, 1, 1 }, lifted.Select(p => p == null ? -1 : p.Origin), "origin 1");
                // The scenario's floorHeight lifts origin 1.
                Assert.True(Math.Abs(Translation(lifted[0])[1] - 1.7f) < 1e-5, "lifted " + Translation(lifted[0])[1]);
                var back = s.Poses(0, TimeSpan.FromSeconds(5));
                Assert.Sequence(new[] { 0, 0, 0 }, back.Select(p => p == null ? -1 : p.Origin), "back to 0");
            });
        }

        [Test]
        private static void WithoutATimeoutANewOriginGivesNothingYetButIsAskedFor()
        {
            WithSession((s, sim) =>
            {
                s.Poses(0);
                Assert.True(s.Poses(3, TimeSpan.Zero).All(p => p == null), "nothing at once");
                var clock = Stopwatch.StartNew();
                while (s.Poses(3, TimeSpan.Zero).All(p => p == null) && clock.Elapsed < TimeSpan.FromSeconds(5))
                    Thread.Sleep(5);
                Assert.Sequence(new[] { 3, 3, 3 }, s.Poses(3, TimeSpan.Zero).Select(p => p == null ? -1 : p.Origin), "then origin 3");
            });
        }

        [Test]
        private static void EventsComeWithTypeAndPayloadAndAreTakenOnce()
        {
            WithSession((s, sim) =>
            {
                var events = new System.Collections.Generic.List<Event>();
                var clock = Stopwatch.StartNew();
                while (events.Count < 2 && clock.Elapsed < TimeSpan.FromSeconds(5))
                {
                    events.AddRange(s.Events());
                    Thread.Sleep(20);
                }
                Assert.True(events.Count >= 2, "events: " + events.Count);
                var payload = new byte[28];
                payload[0] = 1; payload[1] = 2; payload[2] = 3; payload[3] = 4;
                foreach (var e in events)
                {
                    Assert.Equal(-7, e.Type, "type");
                    Assert.Sequence(payload, e.Payload, "payload");
                }
                s.Events();
                Assert.True(s.Events().Count() <= 1, "taken once");
            });
        }

        [Test]
        private static void DisposeEndsTheSessionAndTheNextMayStart()
        {
            using (var sim = StartSimulator())
            {
                var s = Session.Start(sim.Address);
                Assert.Equal(sim.Address, s.Address, "address");
                Assert.True(s.Connected(Device.Headset), "connected");
                s.Dispose();
                Assert.Throws<ObjectDisposedException>(() => s.Connected(Device.Headset), "after Dispose");
                s.Dispose();
                using (var again = Session.Start(sim.Address))
                    Assert.Equal(6, again.Dof(Device.Headset), "next session");
            }
        }

        [Test]
        private static void ASecondSessionIsRefusedWithCode2AndTheFirstGoesOn()
        {
            WithSession((s, sim) =>
            {
                var e = Assert.Throws<StartException>(() => Session.Start(sim.Address), "second session");
                Assert.Equal(2, e.Code, "code");
                Assert.True(e.Message.Contains("already active"), e.Message);
                Assert.Equal(6, s.Dof(Device.Headset), "first session");
            });
        }

        [Test]
        private static void AnAddressThatIsNotIpv4IsCode5()
        {
            foreach (var address in new[] { "1.2.3", "localhost", "", "127.0.0.1\0junk", "１２７.0.0.1" })
            {
                var e = Assert.Throws<StartException>(() => Session.Start(address), "address " + address);
                Assert.Equal(5, e.Code, "code for " + address);
                Assert.True(e.Message.Contains("not an IPv4 address"), e.Message);
            }
            Assert.Throws<ArgumentNullException>(() => Session.Start(null), "null");
        }

        [Test]
        private static void NoServerIsCode4AndSaysWhereItAsked()
        {
            var address = Simulator.RandomLoopbackAddress();
            var e = Assert.Throws<StartException>(() => Session.Start(address), "no server");
            Assert.Equal(4, e.Code, "code");
            Assert.True(e.Message.Contains("no reply from " + address + " port 8000"), e.Message);
        }

        [Test]
        private static void UsbModeWithNoDeviceListedIsCode3()
        {
            // A stand-in for the debug bridge, first on PATH, that lists no
            // device, as the real one prints it; the library writes its
            // device list into the current directory, so the session starts
            // in a scratch one.
            var scratch = Path.Combine(Path.GetTempPath(), "korrin-cs-usb-" + Guid.NewGuid().ToString("N"));
            var bin = Path.Combine(scratch, "fakebin");
            Directory.CreateDirectory(bin);
            var adb = Path.Combine(bin, "adb");
            File.WriteAllText(adb, "#!/bin/sh\n[ \"$1\" = devices ] && printf \"List of devices attached\\n\\n\"\nexit 0\n");
            Process.Start("chmod", "755 " + adb).WaitForExit();
            var path = Environment.GetEnvironmentVariable("PATH");
            var directory = Directory.GetCurrentDirectory();
            try
            {
                Environment.SetEnvironmentVariable("PATH", bin + Path.PathSeparator + path);
                Directory.SetCurrentDirectory(scratch);
                var e = Assert.Throws<StartException>(() => Session.StartUsb(), "USB start-up");
                Assert.Equal(3, e.Code, "code");
                Assert.True(e.Message.Contains("no device in the debug bridge's list"), e.Message);
                Assert.Equal("List of devices attached\n\n", File.ReadAllText(Path.Combine(scratch, "usb_dev_info.txt")),
                    "device list");
            }
            finally
            {
                Directory.SetCurrentDirectory(directory);
                Environment.SetEnvironmentVariable("PATH", path);
                Directory.Delete(scratch, true);
            }
        }

        [Test]
        private static void EveryStartErrorSaysWhatItsCodeMeans()
        {
            var words = new[] { "network layer failed to start", "already active", "no device in the debug bridge's list",
                                "no reply", "not an IPv4 address" };
            for (int code = 1; code <= 5; ++code)
            {
                var e = new StartException(code);
                Assert.Equal(code, e.Code, "code");
                Assert.True(e.Message.Contains(words[code - 1]), e.Message);
            }
        }
    }
}
