using System.Reflection;
using System.Runtime.CompilerServices;

// The binding's version, stated here only (Korrin.csproj and mcs both take it
// from this file); CMake refuses to configure when it differs from the
// project's.
[assembly: AssemblyVersion("1.0.0")]
[assembly: AssemblyTitle("Korrin")]
[assembly: AssemblyDescription("C# binding of the Korrin Simulator host library")]

// The tests check the internal records against the C header.
[assembly: InternalsVisibleTo("Korrin.Tests")]
