"""A plausible scanned document, used when a scan is sent without fields of its own."""

SAMPLE_DOCUMENT = {
    "fullName": "Jane Q Sample",
    "firstName": "Jane",
    "lastName": "Sample",
    "dob": "1990-04-12",
    "sex": "F",
    "idNumber": "D1234-5678-9012",
    "expiry": "2031-04-12",
    "addressLine": "1200 Harbor View Rd Apt 4",
    "city": "Springfield",
    "state": "OR",
    "postal": "97477",
}
