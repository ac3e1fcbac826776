using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using Korrin.Testing;

namespace Korrin.Tests
{
    // Korrin.Testing.Simulator against the real simulator and the real
    // library: each control method reaches the host, a refusal carries the
    // simulator's words, and under the stepped clock each step of a motion
    // gives the host the pose it defines.
    internal static class SimulatorTests
    {
        private static string Motion
        {
            get { return Path.Combine(Path.GetDirectoryName(Runner.Scenario), "motion_scenario.json"); }
        }

        private static void WithSimulator(string scenario, Action<Simulator, Session> body)
        {
            using (var sim = new Simulator(scenario, stepped: true, program: Runner.DeviceSimProgram))
            {
                var session = Session.Start(sim.Address);
                try
                {
                    body(sim, session);
                }
                finally
                {
                    sim.Dispose();
                    System.Threading.Thread.Sleep(20);
                    session.Events().ToList();
                    session.Dispose();
                }
            }
        }

        private static bool Near(double[] a, double[] b, double tolerance)
        {
            return a.Length == b.Length && a.Zip(b, (x, y) => Math.Abs(x - y) <= tolerance).All(ok => ok);
        }

        [Test]
        private static void EachControlMethodReachesTheHost()
        {
            WithSimulator(Runner.Scenario, (sim, s) =>
            {
                var cases = new List<Tuple<string, Func<long>, Func<bool>>>
                {
                    Tuple.Create<string, Func<long>, Func<bool>>("press by name", () => sim.Press("controller1", "trigger"), () => s.Button(Device.Controller1, 17)),
                    Tuple.Create<string, Func<long>, Func<bool>>("press by id", () => sim.Press("controller0", 3), () => s.Button(Device.Controller0, 3)),
                    Tuple.Create<string, Func<long>, Func<bool>>("release", () => sim.Release("controller0", 3), () => !s.Button(Device.Controller0, 3)),
                    Tuple.Create<string, Func<long>, Func<bool>>("touch", () => sim.Touch("controller1", "thumbstick", true), () => s.Touch(Device.Controller1, 16)),
                    Tuple.Create<string, Func<long>, Func<bool>>("axis", () => sim.SetAxis("controller1", 16, 0.5, -0.25),
                        () => s.Axis(Device.Controller1, 16).X == 0.5f && s.Axis(Device.Controller1, 16).Y == -0.25f),
                    Tuple.Create<string, Func<long>, Func<bool>>("connected", () => sim.SetConnected("controller1", true), () => s.Connected(Device.Controller1)),
                    Tuple.Create<string, Func<long>, Func<bool>>("battery", () => sim.SetBattery("headset", 12.5), () => s.Battery(Device.Headset) == 12.5f),
                    Tuple.Create<string, Func<long>, Func<bool>>("dof", () => sim.SetDof("controller0", 6), () => s.Dof(Device.Controller0) == 6),
                    Tuple.Create<string, Func<long>, Func<bool>>("pose", () => sim.SetPose("controller0", new[] { 0.5, 0.25, -1.0 }, euler: new[] { 90.0, 0, 0 }),
                        () => Near(s.Poses(0)[1].Position, new[] { 0.5, 0.25, -1.0 }, 0) &&
                              Near(s.Poses(0)[1].Orientation, new[] { Math.Sqrt(0.5), 0, Math.Sqrt(0.5), 0 }, 1e-6)),
                    Tuple.Create<string, Func<long>, Func<bool>>("release the pose", () => sim.ReleasePose("controller0"),
                        () => Near(s.Poses(0)[1].Position, new[] { -0.25, -0.5, -0.75 }, 1e-6)),
                    Tuple.Create<string, Func<long>, Func<bool>>("release all", () => sim.ReleaseAll(),
                        () => s.Battery(Device.Headset) == 77.5f && !s.Connected(Device.Controller1)),
                    Tuple.Create<string, Func<long>, Func<bool>>("step", () => sim.Step(0.25), () => true),
                    Tuple.Create<string, Func<long>, Func<bool>>("seek", () => sim.Seek(1), () => true),
                    Tuple.Create<string, Func<long>, Func<bool>>("pause", () => sim.Pause(), () => true),
                    Tuple.Create<string, Func<long>, Func<bool>>("fault on", () => sim.Fault("pieces"), () => true),
                    Tuple.Create<string, Func<long>, Func<bool>>("in pieces", () => sim.SetBattery("controller0", 1), () => s.Battery(Device.Controller0) == 1f),
                    Tuple.Create<string, Func<long>, Func<bool>>("fault off", () => sim.Fault("pieces", false), () => true),
                };
                foreach (var c in cases)
                {
                    long served = c.Item2();
                    Assert.True(served >= 1, c.Item1 + ": a served count");
                    sim.WaitServed(served, 5);
                    Assert.True(c.Item3(), c.Item1 + ": the host reads it");
                }
                s.Events().ToList();
                sim.WaitServed(sim.SendEvent(-5, new byte[] { 1, 2 }), 5);
                var events = s.Events().Where(e => e.Type == -5).ToList();
                Assert.Equal(1, events.Count, "the event comes once");
                Assert.Sequence(new byte[] { 1, 2, 0 }, events[0].Payload.Take(3), "with its payload");
                var state = sim.State();
                Assert.Equal(1.0, (double)state["time"], "the state's scenario time");
                Assert.Equal(true, (bool)state["stepped"], "the state says the clock is stepped");
            });
        }

        [Test]
        private static void OneVocabularyTheBindingsDevicesAndTheSimulatorsInputNames()
        {
            WithSimulator(Runner.Scenario, (sim, s) =>
            {
                // Each Device reaches its own device through the client.
                foreach (Device d in new[] { Device.Headset, Device.Controller0, Device.Controller1 })
                    sim.WaitServed(sim.SetBattery(d, 10 + (int)d), 5);
                Assert.Sequence(new[] { 11f, 12f, 13f },
                    new[] { s.Battery(Device.Headset), s.Battery(Device.Controller0), s.Battery(Device.Controller1) },
                    "the batteries set through Device");
                // Each input pressed by name is, by that name and at that id only, what the session reads:
                // the binding's table is the simulator's.
                var ids = Inputs.Ids.Values.OrderBy(i => i).ToList();
                foreach (var input in Inputs.Ids)
                {
                    sim.WaitServed(sim.Press(Device.Controller1, input.Key), 5);
                    Assert.Sequence(new[] { input.Value }, ids.Where(i => s.Button(Device.Controller1, i)), "pressed " + input.Key);
                    Assert.True(s.Button(Device.Controller1, input.Key), input.Key + " by name");
                    sim.WaitServed(sim.Release(Device.Controller1, input.Key), 5);
                }
                sim.WaitServed(sim.SetAxis(Device.Controller0, "trigger", 0.5, -0.25), 5);
                Assert.Equal(-0.25f, s.Axis(Device.Controller0, "trigger").Y, "the axis by name");
                sim.WaitServed(sim.Touch(Device.Controller0, "trigger", true), 5);
                Assert.True(s.Touch(Device.Controller0, "trigger"), "the touch by name");
                sim.WaitServed(sim.SetPose(Device.Headset, new[] { 0.5, 0, 0 }), 5);
                Assert.Sequence(new[] { 0.5, 0, 0 }, s.Poses(0)[0].Position, "the pose set through Device");
                var unknown = Assert.Throws<ArgumentException>(() => s.Button(Device.Controller0, "trigga"), "an unknown input name");
                Assert.True(unknown.Message.StartsWith("unknown input \"trigga\" (the inputs are menu (0), ") &&
                            unknown.Message.Contains(", trigger (17))"), unknown.Message);
                Assert.Throws<ArgumentOutOfRangeException>(() => sim.Press((Device)7, 17), "a number that is no device");
            });
        }

        [Test]
        private static void ARefusedCallCarriesTheSimulatorsWords()
        {
            WithSimulator(Runner.Scenario, (sim, s) =>
            {
                var cases = new List<Tuple<Func<long>, string>>
                {
                    Tuple.Create<Func<long>, string>(() => sim.Control("{\"type\":\"button\",\"device\":2,\"input\":17,\"value\":true}"),
                        "button: device: must be a device's name: headset, controller0, controller1"),
                    Tuple.Create<Func<long>, string>(() => sim.Press("controller2", 17), "unknown device \"controller2\""),
                    Tuple.Create<Func<long>, string>(() => sim.Touch("controller0", "grip", true), "touch: input: touch and axes are on thumbstick (16), trigger (17)"),
                    Tuple.Create<Func<long>, string>(() => sim.SetBattery("headset", double.NaN), "battery: value: must be a number from 0 to 100"),
                    Tuple.Create<Func<long>, string>(() => sim.Resume(), "the clock is stepped"),
                    Tuple.Create<Func<long>, string>(() => sim.Fault("melt"), "fault: fault: must be hang, reset, pieces or pause"),
                };
                foreach (var c in cases)
                {
                    var e = Assert.Throws<ControlException>(() => c.Item1(), c.Item2);
                    Assert.True(e.Message.Contains(c.Item2), "says: " + c.Item2 + " (said: " + e.Message + ")");
                    Assert.Equal(400, e.Status, "status of " + c.Item2);
                }
                sim.Fault("hang");
                var timeout = Assert.Throws<ControlException>(() => sim.WaitServed(sim.SetDof("headset", 3), 0.3), "a wait no host meets");
                Assert.Equal(408, timeout.Status, "a wait that times out");
                Assert.True(timeout.Message.Contains("no host took reply"), timeout.Message);
                sim.Fault("hang", false);
            });
        }

        [Test]
        private static void EachStepOfTheWalkGivesItsPose()
        {
            // The scenario walks the headset 1 m along +x while it turns 90 degrees left, in 1 s.
            WithSimulator(Motion, (sim, s) =>
            {
                for (int k = 1; k <= 5; ++k)
                {
                    double t = 0.2 * k;
                    sim.WaitServed(sim.Step(0.2), 5);
                    Pose headset = s.Poses(0)[0];
                    Assert.True(Near(headset.Position, new[] { t, 0, 0 }, 1e-6), "position at " + t);
                    double half = Math.PI / 180 * 90 * t / 2;
                    Assert.True(Near(headset.Orientation, new[] { Math.Cos(half), 0, Math.Sin(half), 0 }, 1e-6), "orientation at " + t);
                    var reported = (IList<object>)((IDictionary<string, object>)((IDictionary<string, object>)sim.State()["headset"])["pose"])["matrix"];
                    Assert.Sequence(headset.Matrix, reported.Select(v => (float)(double)v), "the matrix the simulator reports, bit for bit");
                }
            });
        }

        [Test]
        private static void PlannedFaultsStillServeTheHost()
        {
            var faults = new Dictionary<string, double> { { "pieces", 0.5 }, { "piece_delay_ms", 0 } };
            using (var sim = new Simulator(Runner.Scenario, faults: faults, program: Runner.DeviceSimProgram))
            using (var s = Session.Start(sim.Address))
            {
                sim.WaitServed(sim.SetBattery("controller0", 33), 5);
                Assert.Equal(33f, s.Battery(Device.Controller0), "the battery the script set");
                Assert.True(sim.ControlUrl.StartsWith("http://" + sim.Address + ":"), sim.ControlUrl);
            }
            Assert.Throws<ArgumentException>(() => new Simulator(faults: new Dictionary<string, double> { { "melt", 1 } }), "an unknown fault");
        }

        [Test]
        private static void OrientationReadsTheSimulatorsMatrices()
        {
            // Quarter turns about each axis, and a half turn (the trace's worst case).
            var cases = new[]
            {
                Tuple.Create(new float[] { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }, new[] { 1.0, 0, 0, 0 }),
                Tuple.Create(new float[] { 0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1 }, new[] { Math.Sqrt(0.5), 0, Math.Sqrt(0.5), 0 }),
                Tuple.Create(new float[] { 1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1 }, new[] { Math.Sqrt(0.5), Math.Sqrt(0.5), 0, 0 }),
                Tuple.Create(new float[] { 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 }, new[] { Math.Sqrt(0.5), 0, 0, Math.Sqrt(0.5) }),
                Tuple.Create(new float[] { -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1 }, new[] { 0.0, 0, 1, 0 }),
            };
            foreach (var c in cases)
                Assert.True(Near(new Pose(c.Item1, 0).Orientation, c.Item2, 1e-6), "orientation of " + string.Join(" ", c.Item1));
        }
    }
}
