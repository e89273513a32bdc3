# Diagnostics: the doctor report.
voxlet_library(doctor SOURCES doctor/doctor.cpp DEPENDS voxlet_delivery voxlet_recognition)
voxlet_tests(doctor doctor/doctor_test.cpp doctor/standins_test.cpp)
