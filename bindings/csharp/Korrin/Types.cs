using System;
using System.Runtime.InteropServices;

namespace Korrin
{
    /// <summary>The device types the queries take.</summary>
    public enum Device
    {
        Headset = 1,
        Controller0 = 2,
        Controller1 = 3,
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
