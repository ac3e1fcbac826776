using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Linq;
using System.Runtime.InteropServices;

namespace Korrin
{
    /// <summary>The device types the queries take; Korrin.Testing.Simulator takes them too, and sends them
    /// by the simulator's names.</summary>
    public enum Device
    {
        Headset = 1,
        Controller0 = 2,
        Controller1 = 3,
    }

    /// <summary>The controller inputs by the simulator's names (tools/devicesim/SCENARIO.md, "Devices and
    /// inputs by name"), which the session's queries take beside the ids: "trigger" is 17.</summary>
    public static class Inputs
    {
        private static readonly KeyValuePair<string, int>[] Table =
        {
            Pair("menu", 0), Pair("primary", 1), Pair("secondary", 2), Pair("grip", 3), Pair("system", 4),
            Pair("thumbrest", 5), Pair("dpad_up", 6), Pair("dpad_down", 7), Pair("dpad_left", 8),
            Pair("dpad_right", 9), Pair("thumbstick", 16), Pair("trigger", 17),
        };

        /// <summary>Each input's id by its name.</summary>
        public static readonly IReadOnlyDictionary<string, int> Ids =
            new ReadOnlyDictionary<string, int>(Table.ToDictionary(p => p.Key, p => p.Value));

        /// <summary>The id of the input of that name; ArgumentException, listing the names, for another.</summary>
        public static int Id(string name)
        {
            int id;
            if (name != null && Ids.TryGetValue(name, out id)) return id;
            throw new ArgumentException(string.Format("unknown input \"{0}\" (the inputs are {1})", name,
                string.Join(", ", Table.Select(p => p.Key + " (" + p.Value + ")"))), "name");
        }

        /// <summary>The simulator's name of a device: "headset", "controller0", "controller1".</summary>
        public static string ControlName(Device device)
        {
            switch (device)
            {
                case Device.Headset: return "headset";
                case Device.Controller0: return "controller0";
                case Device.Controller1: return "controller1";
                default: throw new ArgumentOutOfRangeException("device", device, "not a device");
            }
        }

        private static KeyValuePair<string, int> Pair(string name, int id) { return new KeyValuePair<string, int>(name, id); }
    }

    /// <summary>An analog axis: two floats, as the device sent them.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct AxisValue
    {
        public float X;
        public float Y;

        public AxisValue(float x, float y)
        {
            X = x;
            Y = y;
        }

        public override string ToString()
        {
            return string.Format("({0}, {1})", X, Y);
        }
    }

    /// <summary>One pose record: its 4x4 matrix (16 floats, in the device's order) and the origin it was made for.</summary>
    public sealed class Pose
    {
        public float[] Matrix { get; private set; }
        public int Origin { get; private set; }

        public Pose(float[] matrix, int origin)
        {
            Matrix = matrix;
            Origin = origin;
        }

        // Position and Orientation read the matrix by korrin-devicesim's
        // convention (tools/devicesim/SCENARIO.md): row-major, element
        // [row * 4 + column], mapping device to origin coordinates, the
        // rotation in the upper-left 3x3 and the translation in elements 3,
        // 7 and 11. That is the simulator's convention; a real device's
        // server fixes its own, and Matrix is what it sent.

        /// <summary>{x, y, z} in metres, by the simulator's convention (see Matrix for a real device's).</summary>
        public double[] Position
        {
            get { return new double[] { Matrix[3], Matrix[7], Matrix[11] }; }
        }

        /// <summary>The rotation as a unit quaternion {w, x, y, z} with w &gt;= 0, by the simulator's convention.</summary>
        public double[] Orientation
        {
            get
            {
                double r00 = Matrix[0], r01 = Matrix[1], r02 = Matrix[2];
                double r10 = Matrix[4], r11 = Matrix[5], r12 = Matrix[6];
                double r20 = Matrix[8], r21 = Matrix[9], r22 = Matrix[10];
                double[] q;
                // From the largest of the four diagonal sums, so that no
                // division is by a number near zero.
                double trace = r00 + r11 + r22;
                if (trace > 0)
                {
                    double s = 2 * Math.Sqrt(1 + trace);
                    q = new[] { s / 4, (r21 - r12) / s, (r02 - r20) / s, (r10 - r01) / s };
                }
                else if (r00 >= r11 && r00 >= r22)
                {
                    double s = 2 * Math.Sqrt(Math.Max(1e-30, 1 + r00 - r11 - r22));
                    q = new[] { (r21 - r12) / s, s / 4, (r01 + r10) / s, (r02 + r20) / s };
                }
                else if (r11 >= r22)
                {
                    double s = 2 * Math.Sqrt(Math.Max(1e-30, 1 + r11 - r00 - r22));
                    q = new[] { (r02 - r20) / s, (r01 + r10) / s, s / 4, (r12 + r21) / s };
                }
                else
                {
                    double s = 2 * Math.Sqrt(Math.Max(1e-30, 1 + r22 - r00 - r11));
                    q = new[] { (r10 - r01) / s, (r02 + r20) / s, (r12 + r21) / s, s / 4 };
                }
                double norm = Math.Sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
                if (norm == 0) norm = 1;
                double sign = q[0] < 0 ? -1 : 1;
                for (int i = 0; i < 4; ++i) q[i] = sign * q[i] / norm;
                return q;
            }
        }
    }

    /// <summary>One queued event: its type and its 28 payload bytes, unchanged.</summary>
    public sealed class Event
    {
        public int Type { get; private set; }
        public byte[] Payload { get; private set; }

        public Event(int type, byte[] payload)
        {
            Type = type;
            Payload = payload;
        }
    }

    /// <summary>A start-up that failed; <see cref="Code"/> is the library's result, 1 to 5.</summary>
    public sealed class StartException : Exception
    {
        public int Code { get; private set; }

        public StartException(int code, string message)
            : base(string.Format("start-up failed with {0}: {1}", code, message ?? Describe(code)))
        {
            Code = code;
        }

        public StartException(int code) : this(code, null)
        {
        }

        /// <summary>What a start-up result means, in the words the monitor uses.</summary>
        public static string Describe(int code)
        {
            switch (code)
            {
                case 0:
                    return "started: the device answered";
                case 1:
                    return "the network layer failed to start (the system refused to start its sockets; the error code is " +
                           "in the library's text \"WSAStartup failed with error: ...\")";
                case 2:
                    return "a session is already active in this process";
                case 3:
                    return "no device in the debug bridge's list: is the headset plugged in and authorised? (`adb devices` " +
                           "must list it as \"device\"; is adb on the PATH?)";
                case 4:
                    return "no reply from the device within about one second: is the device's server running, and is it " +
                           "reachable from this machine?";
                case 5:
                    return "not an IPv4 address: give four numbers from 0 to 255 separated by dots, for example " +
                           "192.168.1.20 (host names are not looked up)";
                default:
                    return "unknown start-up result " + code;
            }
        }

        internal static string Explain(int code, string address)
        {
            if (code == 4 && address == null)
                return "no reply from the device within about one second over USB: is the server running on the headset? " +
                       "Did `adb forward tcp:5000 tcp:8000` succeed? With several devices attached, set ANDROID_SERIAL to " +
                       "the one to use (otherwise adb refuses with \"more than one device/emulator\")";
            if (code == 4)
                return "no reply from " + address + " port 8000 within about one second: is the device's server running " +
                       "there, and is the address reachable from this machine (same network, no firewall in between)?";
            if (code == 5)
                return "\"" + address + "\" is " + Describe(code);
            return Describe(code);
        }
    }
}
