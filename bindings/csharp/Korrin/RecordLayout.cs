using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

namespace Korrin
{
    // One field of a record as the header pins it, and the name it has here.
    internal sealed class FieldPin
    {
        internal readonly string HeaderName;
        internal readonly string FieldName;
        internal readonly int Offset;

        internal FieldPin(string headerName, int offset, string fieldName = null)
        {
            HeaderName = headerName;
            FieldName = fieldName ?? headerName;
            Offset = offset;
        }
    }

    internal sealed class RecordPin
    {
        internal readonly string HeaderName;
        internal readonly Type Type;
        internal readonly int Size;
        internal readonly FieldPin[] Fields;

        internal RecordPin(string headerName, Type type, int size, params FieldPin[] fields)
        {
            HeaderName = headerName;
            Type = type;
            Size = size;
            Fields = fields;
        }
    }

    // The sizes and offsets that Korrin_Simulator.h pins with its layout
    // assertions (the tests check this table against the header), and the
    // start-up check of the records against them.
    internal static class RecordLayout
    {
        internal static readonly RecordPin[] Pins =
        {
            new RecordPin("PoseRecord", typeof(PoseRecord), 176,
                new FieldPin("leadingBytes", 0), new FieldPin("poseMatrix", 12), new FieldPin("middleBytes", 76),
                new FieldPin("originModel", 140), new FieldPin("trailingBytes", 144)),
            new RecordPin("EventRecord", typeof(EventRecord), 32,
                new FieldPin("type", 0), new FieldPin("payload", 4)),
            new RecordPin("AxisValue", typeof(AxisValue), 8,
                new FieldPin("x", 0, "X"), new FieldPin("y", 4, "Y")),
        };

        private static readonly object Gate = new object();
        private static bool checkedOnce;

        // Differences between the records here and the header's layout.
        internal static List<string> Problems(IEnumerable<RecordPin> pins)
        {
            var problems = new List<string>();
            foreach (var pin in pins)
            {
                if (!pin.Type.IsValueType || !pin.Type.IsLayoutSequential)
                {
                    problems.Add(pin.HeaderName + " is not a sequential struct here");
                    continue;
                }
                var size = Marshal.SizeOf(pin.Type);
                if (size != pin.Size)
                    problems.Add(string.Format("{0} is {1} bytes here, {2} in the header", pin.HeaderName, size, pin.Size));
                var fields = pin.Type.GetFields(System.Reflection.BindingFlags.Instance |
                                                System.Reflection.BindingFlags.Public |
                                                System.Reflection.BindingFlags.NonPublic);
                if (fields.Length != pin.Fields.Length)
                    problems.Add(string.Format("{0} has {1} fields here, {2} in the header", pin.HeaderName, fields.Length,
                        pin.Fields.Length));
                foreach (var field in pin.Fields)
                {
                    int offset;
                    try
                    {
                        offset = Marshal.OffsetOf(pin.Type, field.FieldName).ToInt32();
                    }
                    catch (ArgumentException)
                    {
                        problems.Add(string.Format("{0} has no field {1} here", pin.HeaderName, field.FieldName));
                        continue;
                    }
                    if (offset != field.Offset)
                        problems.Add(string.Format("{0}.{1} is at offset {2} here, {3} in the header", pin.HeaderName,
                            field.HeaderName, offset, field.Offset));
                }
            }
            return problems;
        }

        // Throws before the first call into the library if a record drifted:
        // the library would otherwise write shifted bytes without an error.
        internal static void Check()
        {
            lock (Gate)
            {
                if (checkedOnce) return;
                var problems = Problems(Pins);
                if (problems.Count > 0)
                    throw new InvalidOperationException("Korrin: the records don't match Korrin_Simulator.h: " +
                                                        string.Join("; ", problems.ToArray()));
                checkedOnce = true;
            }
        }
    }
}
